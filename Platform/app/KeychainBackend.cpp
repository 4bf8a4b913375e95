/*
 * Runs the blocking keychain calls off the main thread. Each ...Async wrapper packs its backend
 * call into a closure, and runOnWorker queues it on a single worker thread. The result or
 * exception is then posted back to the main thread to complete the caller's wait, and since the
 * pool has one thread, calls run in the order they were queued.
 */
#include "Platform/app/KeychainBackend.h"

#include <QThreadPool>
#include <functional>

#include "Platform/app/Completion.h"
#include "Platform/app/MainThread.h"

namespace kelvo {

namespace {

// One worker thread for every keychain call of the process, so calls run in the order made.
// Never destroyed: a call stuck on D-Bus must not hold up the end of the process.
QThreadPool& worker() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(1);
        // A negative expiry timeout keeps the one thread alive between calls instead of letting it
        // exit when idle.
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

template <typename R>
QCoro::Task<R> runOnWorker(std::function<R()> work, CancellationToken token) {
    // A token already cancelled throws here, so no work is queued for it.
    token.throwIfCancelled();
    Completion<R> done;
    worker().start([done, work = std::move(work)]() mutable {
        try {
            R result = work();
            // Resolution is posted rather than done on the worker, so the awaiting coroutine
            // resumes on the main thread.
            postToMainThread([done, result = std::move(result)]() mutable { done.resolve(std::move(result)); });
        } catch (...) {
            // Any exception from the backend call is captured and handed to the waiter the same
            // way.
            postToMainThread([done, error = std::current_exception()]() mutable { done.fail(error); });
        }
    });
    co_return co_await done.wait(std::move(token));
}

}  // namespace

QCoro::Task<KeychainReadResult> KeychainBackend::copyMatchingAsync(std::shared_ptr<KeychainBackend> backend,
                                                                   std::string account, CancellationToken token) {
    // The closure holds its own shared_ptr to the backend and its own account string, so both stay
    // valid on the worker even if the caller lets go of them.
    return runOnWorker<KeychainReadResult>(
        [backend, account = std::move(account)] { return backend->copyMatching(account); }, std::move(token));
}

QCoro::Task<long> KeychainBackend::updateAsync(std::shared_ptr<KeychainBackend> backend, std::string account,
                                               Bytes data, CancellationToken token) {
    return runOnWorker<long>(
        [backend, account = std::move(account), data = std::move(data)] { return backend->update(account, data); },
        std::move(token));
}

QCoro::Task<long> KeychainBackend::addAsync(std::shared_ptr<KeychainBackend> backend, std::string account, Bytes data,
                                            CancellationToken token) {
    return runOnWorker<long>(
        [backend, account = std::move(account), data = std::move(data)] { return backend->add(account, data); },
        std::move(token));
}

QCoro::Task<long> KeychainBackend::removeAsync(std::shared_ptr<KeychainBackend> backend, std::string account,
                                               CancellationToken token) {
    return runOnWorker<long>([backend, account = std::move(account)] { return backend->remove(account); },
                             std::move(token));
}

}  // namespace kelvo
