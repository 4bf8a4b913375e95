// A paired device talking to the fake deployed backend through the CONNECT proxy, on virtual
// time: the fake verifies every signature against the same virtual clock the client signs with.
// Real sockets move while the test spins the event loop; the client's short pauses (the retry
// pauses) are skipped over, its time limits pass only when a test advances the clock.
#pragma once

#include <gtest/gtest.h>

#include <QSslConfiguration>
#include <QTemporaryDir>
#include <memory>
#include <mutex>
#include <vector>

#include "KelvoMac/api/AWSControlClient.h"
#include "KelvoMac/api/KeychainStore.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Log.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/FakeBackend.h"
#include "tests/fakes/TestPki.h"

namespace kelvo::apitest {

// Collects the log lines of one category.
class CapturingSink final : public log::Sink {
public:
    void write(const log::Record& record) override {
        std::lock_guard lock(mutex_);
        if (record.category == "Installation") lines_.emplace_back(record.message);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A backend policy document for the tests.
std::string testPolicyText(bool allowLegacyBackend);
BackendManifest testManifest(std::string version, std::vector<std::string> features = {});

class ControlClientFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    fakes::FakeInstallation& installation() { return backend->installation(); }
    // Requests of one method and raw path, as the fake received them.
    QList<fakes::RecordedRequest> received(const QByteArray& method, const QByteArray& path) const {
        return backend->requests(method, path);
    }

    // Spins until `done()` holds, skipping the client's pauses of a few seconds; false after
    // ten seconds of real time.
    bool drive(const std::function<bool()>& done);
    // Runs a task to its end this way and returns its value or rethrows its error.
    template <typename T>
    T run(QCoro::Task<T>&& task) {
        Watched<T> watched(std::move(task));
        if (!drive([&] { return watched.finished(); })) throw std::runtime_error("The task did not finish.");
        return watched.get();
    }
    template <typename T>
    std::string failure(QCoro::Task<T>&& task) {
        try {
            run(std::move(task));
        } catch (const KelvoError& e) {
            return e.message();
        } catch (const std::exception& e) {
            return std::string("<other error: ") + e.what() + ">";
        }
        return "<no error>";
    }
    template <typename E, typename T>
    std::optional<E> errorOf(QCoro::Task<T>&& task) {
        try {
            run(std::move(task));
        } catch (const E& e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }

    // A second client for the same installation (a new object starts with live status unknown).
    std::shared_ptr<AWSControlClient> makeClient();

    static fakes::TestPki& pki();
    static fakes::ConnectProxy& proxy();

    VirtualSleepScheduler scheduler;
    std::unique_ptr<fakes::FakeBackend> backend;
    std::shared_ptr<MemoryKeychain> keychain;
    crypto::P256PrivateKey deviceKey = crypto::P256PrivateKey::generate();
    std::string keyId;
    std::optional<DeploymentConfiguration> configuration;
    std::shared_ptr<DeviceAuth> auth;
    BackendPolicyOutcome policy;
    std::shared_ptr<AWSControlClient> client;
    std::shared_ptr<CapturingSink> logs;

private:
    std::shared_ptr<log::Sink> previousSink_;
};

}  // namespace kelvo::apitest
