// Shared helpers of the Platform/app tests: a QCoreApplication for every test binary, running a
// task to its end on the event loop, and catching the error a task ended with.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "tests/Platform/app/TaskAwait.h"

namespace kelvo::test {

// The error a finished task ended with, as type E; nothing when it succeeded or failed otherwise.
template <typename E, typename T>
std::optional<E> errorOf(QCoro::Task<T>& task) {
    try {
        await(task);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace kelvo::test
