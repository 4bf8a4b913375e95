// The backend updater on an environment of recorded effects and an in-memory AWS account that
// holds one installation: its stack (outputs, parameters, template, release bucket), its state
// table and its change sets. The updater's AWS session passes every request through the
// application's call gate and answers it from the account as the MCP server's script would.
// Everything answers at once, so operations finish without spinning the event loop.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <exception>
#include <stdexcept>
#include <type_traits>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "KelvoMac/updater/BackendUpdater.h"
#include "Platform/core/Clock.h"
#include "tests/fakes/FakeAWSAccount.h"

namespace kelvo::updatertest {

// Coroutines that run a body when awaited; the body's captures live in the coroutine's frame.
template <typename T>
QCoro::Task<T> effect(std::function<T()> body) {
    co_return body();
}
inline QCoro::Task<> voidEffect(std::function<void()> body) {
    body();
    co_return;
}

using Json = nlohmann::ordered_json;

// Thrown by the effects to play the application quitting at that point.
struct Quit {};

// Members are public: table-driven cases arrange the fixture through a reference.
class UpdaterFixture : public ::testing::Test {
public:
    static constexpr const char* accountId = "123456789012";
    static constexpr const char* stackName = "BrindleVPN";
    static constexpr const char* stackId =
        "arn:aws:cloudformation:us-west-2:123456789012:stack/BrindleVPN/6c1f0a30-1d2e-11ef-9b5c-0a8f3e2d4c11";
    static constexpr const char* table = "BrindleVPN-State";
    static constexpr const char* bucket = "brindlevpn-release-3f9a";
    static constexpr const char* apiURL = "https://abc123defg.execute-api.us-west-2.amazonaws.com/";
    static constexpr const char* releaseURL =
        "https://brindlevpn-releases.s3.us-west-2.amazonaws.com/1.3.0/backend.zip?X-Amz-Signature=5e1d";

    void SetUp() override;
    // The installation's stack, template, release bucket, state table and scripted change set and
    // stack update (to release 1.3.0) in an account, with the operations they need.
    static void arrangeInstallation(fakes::FakeAWSAccount& account);

    // --- the installation and the release ---
    static DeploymentConfiguration configuration();
    BackendManifest manifest(const std::string& version = "1.2.0",
                             std::vector<std::string> features = {"backend-updates"}) const;
    static std::string templateText();
    static BackendUpdateTarget target();
    // Makes the stack an old one without the update outputs, installed from release 1.1.0.
    void makeBootstrapStack();
    Json& stack();
    Json lockItem(const char* pk);

    // --- the updater ---
    BackendUpdateEnvironment environment();
    // A new updater on the stored record, as after a launch.
    std::unique_ptr<BackendUpdater> launch();
    // The stored record, decoded; none when nothing (or null) is stored.
    std::optional<BackendUpdateRecord> stored() const;
    // The phases of every record written, in order, without repeats.
    std::vector<std::string> storedPhases() const;
    // "service:action" of every AWS call that reached the account, refused ones included.
    std::vector<std::string> awsCalls() const;
    int callCount(const std::string& operation) const;

    ManualClock clock{1'800'000'000};
    fakes::FakeAWSAccount account{accountId};

    // --- what the effects do and did ---
    std::optional<AppBackendPolicy> policy;
    std::function<BackendUpdateDelivery()> delivery;
    std::function<ServerSession()> status;  // by default: the stack's BackendVersion, no server
    std::deque<std::function<ServerUpdateStatus()>> remoteReplies;
    std::vector<std::string> remoteCalls;  // "POST 1.3.0", "GET", "DELETE"
    std::string signedInAccount = accountId;
    int signIns = 0;
    std::vector<std::string> revoked;  // refresh tokens
    std::optional<std::string> revokeFailure;
    std::vector<std::string> deletedServers;
    std::vector<double> waits;
    std::function<void()> onWait;
    std::optional<Bytes> storage;
    std::vector<Json> writes;
    std::optional<std::string> writeFailure;
    // Counts the effects and AWS calls; the one that reaches zero throws Quit instead of running.
    std::optional<int> quitAfter;
    int steps = 0;  // effects and AWS calls so far

    void tick();  // one effect or call: counts down quitAfter
};

// The updater's error after running an operation that stores its failure.
inline std::string errorText(const BackendUpdater& updater) {
    return updater.error().value_or("<no error>");
}

namespace detail {
template <typename T>
struct Ran {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};
template <typename T>
QCoro::Task<> collect(QCoro::Task<T>& task, Ran<T>& ran) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            ran.value = true;
        } else {
            ran.value = co_await task;
        }
    } catch (...) {
        ran.error = std::current_exception();
    }
    ran.done = true;
}
}  // namespace detail

// Runs a task to its end (the effects answer at once; posted work runs in between) and returns its
// value or rethrows its error.
template <typename T>
T runNow(QCoro::Task<T> task) {
    detail::Ran<T> ran;
    auto collector = detail::collect(task, ran);
    for (int round = 0; !ran.done && round < 10'000; ++round) QCoreApplication::processEvents();
    if (!ran.done) throw std::runtime_error("The task did not finish.");
    if (ran.error) std::rethrow_exception(ran.error);
    if constexpr (!std::is_void_v<T>) return std::move(*ran.value);
}

}  // namespace kelvo::updatertest
