// What a test binary of the real web engine needs before its first page: one QApplication whose
// widgets share their GL contexts with the engine's, and a private HOME whose NSS database trusts
// the test CA (the engine reads it when it starts; nothing in the product accepts an untrusted
// certificate).
#pragma once

#include <QString>
#include <functional>

namespace kelvo::browsertest {

// Makes a new HOME with an NSS database trusting the CA in `caPath` and points HOME at it.
void trustInWebEngine(const QString& caPath);

// The binary's main: the application, then `beforeEngine` (trust, proxy), then every test.
int runWebEngineTests(int argc, char** argv, const std::function<void()>& beforeEngine);

}  // namespace kelvo::browsertest
