// Shared helpers of the shell's tests: every test binary gets a QApplication (widgets need one),
// and a place for the pictures the tests keep as artefacts.
#pragma once

#include <functional>

#include <QString>

#include "tests/Platform/app/TaskAwait.h"

namespace kelvo::test {

// The folder for screenshots and other artefacts of this run (made on first use): the
// environment variable KELVO_TEST_ARTIFACTS, else "artifacts" in the test's working folder.
QString artifactDir();

// Processes events until `done()` holds; false after about `seconds` of real time.
bool spinEventsUntil(const std::function<bool()>& done, double seconds = kLastGuardSeconds);

}  // namespace kelvo::test
