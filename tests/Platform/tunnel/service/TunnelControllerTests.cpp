// The service's VPN layer: the status numbers a start, a failed start, a cancel and a stop go
// through, the last error of a run, and the starts it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "Platform/tunnel/service/TunnelController.h"
#include "tests/Platform/tunnel/service/ServiceFakes.h"

namespace kelvo::tunnel {
namespace {

using service::ErrorCode;
using testing::FakeEnvironment;
using testing::FakeProvider;

// The provider bundle identifier the controller is built to accept; RefusedStarts shows that a
// configuration naming any other identifier is refused with providerNotFound.
constexpr const char* identifier = "org.brindlevpn.BrindleVPN.tunnel";

// Each test gets its own directory, serial queue, store file and controller. The provider and
// environment factories hand their fakes back through fields, so a test can finish a start or a
// stop by hand and then check what the controller did.
class TunnelControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and separate tests off each other's
        // store file. Removing the directory first clears whatever a killed earlier run left
        // behind.
        directory_ =
            std::filesystem::temp_directory_path() / ("kelvo-controller-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
        // Every controller call in these tests goes through this queue with sync, including
        // setting the observer, and the tests read results only after such a call.
        queue_ = SerialQueue::make("vpn.service.test");
        // The store's file sits in the per-test directory; several tests reopen or overwrite it
        // directly to check what reaches the disk.
        store_ = std::make_shared<ConfigurationStore>(directory_ / "configurations.json");
        TunnelController::Options options;
        options.queue = queue_;
        options.store = store_;
        options.providerIdentifier = identifier;
        // This factory is called once per start, as EachProviderIsMadeForTheConfigurationsOwner
        // sees three owners after three starts. It records the owner it was asked for and keeps
        // only the newest fake, so provider_ always refers to the current run's provider.
        options.providers = [this](uid_t owner) {
            providerOwners_.push_back(owner);
            provider_ = std::make_shared<FakeProvider>();
            return provider_;
        };
        // The same pattern as the provider factory: environment_ is the newest environment, and
        // its teardowns count shows whether a run's setup was undone.
        options.environments = [this] {
            environment_ = std::make_shared<FakeEnvironment>();
            return environment_;
        };
        controller_ = TunnelController::make(options);
        queue_->sync([&] {
            // The observer stores the status as a plain int with its id, so expectations compare
            // simple number vectors and leave out the ids.
            controller_->setStatusObserver([this](const std::string& id, VPNStatus status) {
                statuses_.emplace_back(id, static_cast<int>(status));
            });
        });
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Runs work synchronously on the queue and returns its result. A non-void result is built
    // inside an optional, so R needs no default constructor. ConfigurationsOutliveTheService
    // relies on an exception thrown by work reaching the caller through sync.
    template <typename F>
    decltype(auto) onQueue(F&& work) {
        using R = decltype(work());
        if constexpr (std::is_void_v<R>) {
            queue_->sync(work);
        } else {
            std::optional<R> out;
            queue_->sync([&] { out.emplace(work()); });
            // The value is moved out of the optional and returned as a prvalue, so decltype(auto)
            // yields R and never a reference to the local.
            return R(std::move(*out));
        }
    }
    // An empty sync returns only after everything queued before it has run. The tests call it
    // after each fake provider callback, before checking statuses or errors.
    void drain() {
        queue_->sync([] {});
    }

    // Saves an enabled configuration with a server and a small provider configuration through the
    // controller. The copy that save returns carries the id the tests start and look up by, since
    // c.id is never set here.
    TunnelConfiguration saved(bool enabled = true, std::string provider = identifier) {
        TunnelConfiguration c;
        c.localizedDescription = "Brindle VPN";
        c.isEnabled = enabled;
        TunnelProviderProtocol p;
        p.providerBundleIdentifier = std::move(provider);
        p.serverAddress = "192.0.2.1";
        p.providerConfiguration =
            ProviderConfiguration{{"address", std::string("192.0.2.1")}, {"sessionId", std::string("S")}};
        c.protocolConfiguration = p;
        // Passing provider lets RefusedStarts save a configuration naming a foreign provider,
        // which the store still accepts; only the later start refuses it.
        return onQueue([&] { return controller_->save(c); });
    }

    // Returns nullopt when start returns normally, otherwise the error code from the
    // ServiceFailure. The credential bytes passed here are what the first test later finds in the
    // provider's start options.
    std::optional<ErrorCode> startError(const std::string& id) {
        return onQueue([&]() -> std::optional<ErrorCode> {
            try {
                controller_->start(id, StartOptions{{"KelvoSessionCredentials", toBytes("{}")}});
                return std::nullopt;
            } catch (const ServiceFailure& failure) {
                return static_cast<ErrorCode>(failure.error().code);
            }
        });
    }
    // Drops the ids, since every expectation on statuses runs with one tunnel at a time.
    std::vector<int> statusNumbers() {
        std::vector<int> out;
        for (const auto& [id, status] : statuses_) out.push_back(status);
        return out;
    }

    std::filesystem::path directory_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<ConfigurationStore> store_;
    std::shared_ptr<TunnelController> controller_;
    std::shared_ptr<FakeProvider> provider_;
    std::shared_ptr<FakeEnvironment> environment_;
    std::vector<std::pair<std::string, int>> statuses_;
    std::vector<uid_t> providerOwners_;  // whose tunnel each provider was made for
};

TEST_F(TunnelControllerTest, AStartThatConnectsThenStopsGoesThroughTheStatusNumbers) {
    auto c = saved();
    ASSERT_FALSE(startError(c.id));
    // Right after start, before the provider's completion arrives, the controller already reports
    // connecting.
    EXPECT_EQ(onQueue([&] { return controller_->status(c.id); }), VPNStatus::connecting);
    ASSERT_TRUE(provider_->startOptions);
    EXPECT_EQ(std::get<Bytes>(provider_->startOptions->at("KelvoSessionCredentials")), toBytes("{}"));
    EXPECT_EQ(provider_->protocolConfiguration(), c.protocolConfiguration);

    // Each provider event is followed by drain, so its effect on statuses is in place before the
    // next event.
    provider_->startCompletion(std::nullopt);
    drain();
    provider_->setReasserting(true);
    drain();
    provider_->setReasserting(false);
    drain();
    onQueue([&] { controller_->stop(c.id); });
    ASSERT_EQ(provider_->stopReasons, std::vector<StopReason>{StopReason::userInitiated});
    EXPECT_EQ(environment_->teardowns, 0);  // nothing is undone before the provider stopped
    provider_->stopCompletion();
    drain();

    // Six numbers for the six steps above: start, start completion, reasserting on, reasserting
    // off, stop, and stop completion. The reasserting pair returns to the same number the start
    // completion gave.
    EXPECT_EQ(statusNumbers(), (std::vector<int>{2, 3, 4, 3, 5, 1}));
    EXPECT_EQ(environment_->teardowns, 1);
    EXPECT_FALSE(onQueue([&] { return controller_->lastError(c.id); }));
    // A late call of the stopped provider reaches nothing.
    provider_->cancelTunnelWithError(TunnelError("Carrack", 6));
    drain();
    // The cancel after the stop completion adds no status, so the stopped run no longer listens to
    // its provider.
    EXPECT_EQ(statusNumbers().size(), 6u);
}

TEST_F(TunnelControllerTest, AFailedStartKeepsItsErrorAndUndoesTheEnvironment) {
    auto c = saved();
    ASSERT_FALSE(startError(c.id));
    // A start completion carrying an error ends the run without asking the provider to stop, yet
    // the environment is still torn down once.
    provider_->startCompletion(TunnelError("KelvoError", 0, "Session expired. Reconnect in Brindle VPN."));
    drain();
    EXPECT_EQ(statusNumbers(), (std::vector<int>{2, 5, 1}));
    EXPECT_EQ(environment_->teardowns, 1);
    EXPECT_TRUE(provider_->stopReasons.empty());
    auto error = onQueue([&] { return controller_->lastError(c.id); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "KelvoError");
    EXPECT_EQ(error->message, "Session expired. Reconnect in Brindle VPN.");

    // The next start clears it.
    ASSERT_FALSE(startError(c.id));
    EXPECT_FALSE(onQueue([&] { return controller_->lastError(c.id); }));
}

// A provider that cancels after connecting is stopped with providerFailed. The run then goes
// straight from its connected number to the stopping one, and the cancel's error becomes
// lastError.
TEST_F(TunnelControllerTest, AProviderThatCancelsIsStoppedAsFailedWithItsError) {
    auto c = saved();
    ASSERT_FALSE(startError(c.id));
    provider_->startCompletion(std::nullopt);
    drain();
    provider_->cancelTunnelWithError(TunnelError("Carrack", 6, "Can’t connect to the VPN. Try again."));
    drain();
    ASSERT_EQ(provider_->stopReasons, std::vector<StopReason>{StopReason::providerFailed});
    provider_->stopCompletion();
    drain();
    EXPECT_EQ(statusNumbers(), (std::vector<int>{2, 3, 5, 1}));
    auto error = onQueue([&] { return controller_->lastError(c.id); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "Carrack");
    EXPECT_EQ(error->code, 6);
}

// The stop is sent before the start completes, so the completion's error arrives late. It is
// neither kept as lastError nor adds a status beyond the stop's two.
TEST_F(TunnelControllerTest, AStopDuringTheStartWinsOverTheLateCompletion) {
    auto c = saved();
    ASSERT_FALSE(startError(c.id));
    onQueue([&] { controller_->stop(c.id); });
    provider_->startCompletion(TunnelError("Carrack", 3072, "Connection cancelled."));
    drain();
    provider_->stopCompletion();
    drain();
    EXPECT_EQ(statusNumbers(), (std::vector<int>{2, 5, 1}));
    EXPECT_FALSE(onQueue([&] { return controller_->lastError(c.id); }));
}

// The three refusals come before any tunnel runs, and none of them changes a status. Later, a
// second start of the running configuration is accepted without effect, while a start of another
// configuration is refused with busy.
TEST_F(TunnelControllerTest, RefusedStarts) {
    auto disabled = saved(false);
    auto foreign = saved(true, "org.example.other");
    auto c = saved();
    EXPECT_EQ(startError("NOPE"), ErrorCode::notFound);
    EXPECT_EQ(startError(disabled.id), ErrorCode::configurationDisabled);
    EXPECT_EQ(startError(foreign.id), ErrorCode::providerNotFound);
    EXPECT_TRUE(statuses_.empty());

    ASSERT_FALSE(startError(c.id));
    EXPECT_FALSE(startError(c.id));  // already coming up: nothing new happens
    auto other = saved();
    EXPECT_EQ(startError(other.id), ErrorCode::busy);
    EXPECT_EQ(statusNumbers(), std::vector<int>{2});
    // A saved configuration that is not running reads as disconnected, while an unknown id reads
    // as invalid.
    EXPECT_EQ(onQueue([&] { return controller_->status(other.id); }), VPNStatus::disconnected);
    EXPECT_EQ(onQueue([&] { return controller_->status("NOPE"); }), VPNStatus::invalid);
}

TEST_F(TunnelControllerTest, RemovingTheRunningConfigurationStopsItsTunnel) {
    auto c = saved();
    ASSERT_FALSE(startError(c.id));
    provider_->startCompletion(std::nullopt);
    drain();
    // Removing the running configuration asks its provider to stop with configurationRemoved. Once
    // the stop completes, nothing remains to load.
    onQueue([&] { controller_->remove(c.id); });
    ASSERT_EQ(provider_->stopReasons, std::vector<StopReason>{StopReason::configurationRemoved});
    provider_->stopCompletion();
    drain();
    EXPECT_TRUE(onQueue([&] { return controller_->loadAll(); }).empty());
    EXPECT_EQ(statusNumbers(), (std::vector<int>{2, 3, 5, 1}));
}

// With nothing running, the sleep completion runs at once. With a connected tunnel, the provider
// gets one sleep and one wake. Shutdown's completion waits for the provider's stop completion.
TEST_F(TunnelControllerTest, SleepPausesAConnectedTunnelAndShutdownWaitsForTheStop) {
    auto c = saved();
    bool slept = false;
    onQueue([&] { controller_->sleep([&] { slept = true; }); });
    EXPECT_TRUE(slept);  // nothing runs: at once
    ASSERT_FALSE(startError(c.id));
    provider_->startCompletion(std::nullopt);
    drain();
    slept = false;
    onQueue([&] { controller_->sleep([&] { slept = true; }); });
    onQueue([&] { controller_->wake(); });
    EXPECT_TRUE(slept);
    EXPECT_EQ(provider_->sleeps, 1);
    EXPECT_EQ(provider_->wakes, 1);

    bool down = false;
    onQueue([&] { controller_->shutdown([&] { down = true; }); });
    EXPECT_FALSE(down);
    provider_->stopCompletion();
    drain();
    EXPECT_TRUE(down);
    EXPECT_EQ(environment_->teardowns, 1);
}

TEST_F(TunnelControllerTest, ConfigurationsOutliveTheService) {
    auto c = saved();
    ConfigurationStore reopened(directory_ / "configurations.json");
    ASSERT_EQ(reopened.all().size(), 1u);
    EXPECT_EQ(reopened.all()[0], c);
    // Masking with perms::all keeps only the permission bits, so the store file must be readable
    // and writable by its owner alone.
    EXPECT_EQ(std::filesystem::status(directory_ / "configurations.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Saving under an unknown id changes nothing.
    auto unknown = c;
    unknown.id = "UNKNOWN";
    // The refused save must leave the file as it was, which a fresh store over the same file
    // confirms.
    EXPECT_THROW(onQueue([&] { return controller_->save(unknown); }), ServiceFailure);
    EXPECT_EQ(ConfigurationStore(directory_ / "configurations.json").all().size(), 1u);

    // A damaged file is set aside, not fatal.
    { std::ofstream(directory_ / "configurations.json") << "{garbage"; }
    // Unparsable content yields an empty store, and the file is set aside under the .damaged
    // suffix.
    ConfigurationStore damaged(directory_ / "configurations.json");
    EXPECT_TRUE(damaged.all().empty());
    EXPECT_TRUE(std::filesystem::exists(directory_ / "configurations.json.damaged"));
}

// A configuration whose provider configuration holds `entries` texts of `bytes` each.
TunnelConfiguration sized(int entries, std::size_t bytes) {
    TunnelConfiguration c;
    c.localizedDescription = "Brindle VPN";
    c.isEnabled = true;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = "org.brindlevpn.BrindleVPN.tunnel";
    p.serverAddress = "192.0.2.1";
    ProviderConfiguration values;
    for (int i = 0; i < entries; ++i) values.emplace("k" + std::to_string(i), std::string(bytes, 'x'));
    p.providerConfiguration = values;
    c.protocolConfiguration = p;
    return c;
}

TEST_F(TunnelControllerTest, TheStoreRefusesWhatWouldNotFitOneLoadAllReply) {
    // Saves through the controller on the queue and returns the error from a ServiceFailure, or
    // nullopt when the save went through.
    const auto refusal = [&](const TunnelConfiguration& c) -> std::optional<service::ServiceError> {
        return onQueue([&]() -> std::optional<service::ServiceError> {
            try {
                controller_->save(c);
                return std::nullopt;
            } catch (const ServiceFailure& failure) {
                return failure.error();
            }
        });
    };
    const auto first = saved();
    // One configuration: control characters take six bytes each as written, so the written
    // size counts, not the text's.
    EXPECT_EQ(refusal(sized(62, 4096)),
              service::ServiceError::of(ErrorCode::invalidParameters, "The tunnel configuration is too large."));
    EXPECT_EQ(refusal(sized(4, 4096)), std::nullopt);
    auto controls = sized(4, 4096);
    // Each 0x01 is written as a six-byte escape. Three such entries write about 3 × 4096 × 6 =
    // 73,728 bytes, plus the last 4096-byte entry, against the roughly 16 KB of text in sized(4,
    // 4096), which is accepted.
    std::get<std::string>(controls.protocolConfiguration->providerConfiguration->at("k0")).assign(4096, '\x01');
    std::get<std::string>(controls.protocolConfiguration->providerConfiguration->at("k1")).assign(4096, '\x01');
    std::get<std::string>(controls.protocolConfiguration->providerConfiguration->at("k2")).assign(4096, '\x01');
    EXPECT_EQ(refusal(controls),
              service::ServiceError::of(ErrorCode::invalidParameters, "The tunnel configuration is too large."));
    // Growing a stored one past the limit is refused the same way and keeps the old one.
    auto grown = sized(62, 4096);
    // Reusing the first configuration's id makes this an update. Its refusal must leave the stored
    // configuration equal to first.
    grown.id = first.id;
    EXPECT_EQ(refusal(grown)->code, static_cast<long>(ErrorCode::invalidParameters));
    EXPECT_EQ(store_->find(first.id), first);

    // The whole store.
    std::optional<service::ServiceError> full;
    // Each of these writes about 60 KB, and at most 31 are tried after first. The checks below
    // expect the refusal only once the store is within 70,000 written bytes of storeBytes, so it
    // fills nearly up before refusing.
    for (int i = 0; i < 31 && !full; ++i) full = refusal(sized(15, 4000));
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, service::ServiceError::of(ErrorCode::tooManyConfigurations,
                                               "The service has no room for more tunnel configurations. Remove one "
                                               "first."));
    std::size_t written = 0;
    // The written JSON size of each configuration is summed, the same measure the size comments
    // above describe.
    for (const auto& c : store_->all()) written += c.toJson().dump().size();
    EXPECT_LE(written, configurationLimits::storeBytes);
    EXPECT_GT(written, configurationLimits::storeBytes - 70'000);

    // And the count, for small ones.
    onQueue([&] { controller_->removeAll(); });
    EXPECT_TRUE(store_->all().empty());
    for (std::size_t i = 0; i < configurationLimits::configurations; ++i)
        ASSERT_EQ(refusal(sized(1, 10)), std::nullopt);
    EXPECT_EQ(refusal(sized(1, 10))->code, static_cast<long>(ErrorCode::tooManyConfigurations));
}

TEST_F(TunnelControllerTest, TheMachinesLimitsBindEveryUsersConfigurationsTogether) {
    const auto refusal = [&](const TunnelConfiguration& c, uid_t owner) -> std::optional<service::ServiceError> {
        return onQueue([&]() -> std::optional<service::ServiceError> {
            try {
                controller_->save(c, owner);
                return std::nullopt;
            } catch (const ServiceFailure& failure) {
                return failure.error();
            }
        });
    };
    struct Case {
        const char* what;
        TunnelConfiguration configuration;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"the count", sized(1, 10), "The service keeps no more tunnel configurations on this machine."},
        {"the bytes", sized(15, 4000), "The service has no room for more tunnel configurations on this machine."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        onQueue([&] { controller_->removeAll(); });
        // User after user saves until the store as a whole is full; each has room of its own left.
        std::optional<service::ServiceError> full;
        // Owners start at 1000, and a new owner is taken once the current one holds half the
        // per-user count. This way the test expects the first refusal to come from the
        // machine-wide limits, each with a message of its own.
        uid_t owner = 1000;
        // The 1000-save bound stops the loop if no refusal ever comes; ASSERT_TRUE then fails
        // instead.
        for (std::size_t saves = 0; !full && saves < 1000; ++saves) {
            if (onQueue([&] { return controller_->loadAll(owner).size(); }) == configurationLimits::configurations / 2)
                ++owner;
            full = refusal(c.configuration, owner);
        }
        ASSERT_TRUE(full);
        EXPECT_EQ(*full, service::ServiceError::of(ErrorCode::tooManyConfigurations, c.message));
        std::size_t written = 0;
        for (const auto& stored : store_->all()) written += stored.toJson().dump().size();
        EXPECT_LE(store_->all().size(), configurationLimits::machineConfigurations);
        EXPECT_LE(written, configurationLimits::machineBytes);
        // A user that holds nothing yet is refused too; root as well.
        EXPECT_EQ(refusal(c.configuration, owner + 1), full);
        EXPECT_EQ(refusal(c.configuration, 0), full);
        // The store read again holds the same.
        EXPECT_EQ(ConfigurationStore(directory_ / "configurations.json").all(), store_->all());
    }
}

TEST_F(TunnelControllerTest, AStoreWrittenPastTheLimitsLoadsWhatFitsInOrder) {
    // As a version without limits could have left it: oversized ones among ordinary ones.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::vector<std::string> kept;
    // Every i with i % 3 == 1 is oversized: 13 of the 40. The remaining 27 ordinary ones each
    // write about 60 KB, and on reading only 17 of them fit within storeBytes, kept in file order.
    for (int i = 0; i < 40; ++i) {
        auto c = i % 3 == 1 ? sized(62, 4096) : sized(15, 4000);
        c.id = makeConfigurationId();
        list.push_back(c.toJson());
    }
    {
        std::ofstream(directory_ / "configurations.json")
            << nlohmann::ordered_json{{"version", 1}, {"configurations", list}}.dump();
    }
    ConfigurationStore reopened(directory_ / "configurations.json");
    const auto all = reopened.all();
    std::size_t written = 0;
    for (const auto& c : all) written += c.toJson().dump().size();
    EXPECT_LE(written, configurationLimits::storeBytes);
    ASSERT_EQ(all.size(), 17u);
    EXPECT_EQ(all.front().id, list[0]["id"]);  // the first saved stays
    EXPECT_EQ(all[1].id, list[2]["id"]);       // the oversized second is left out
    // A file that parses but is over the limits is trimmed, not set aside as damaged.
    EXPECT_FALSE(std::filesystem::exists(directory_ / "configurations.json.damaged"));
}

TEST_F(TunnelControllerTest, OwnersOutliveTheServiceAndAnOlderStoreIsRoots) {
    // As a build before owners left it: every configuration is root's.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < 2; ++i) {
        auto c = sized(1, 10);
        c.id = makeConfigurationId();
        list.push_back(c.toJson());
    }
    {
        std::ofstream(directory_ / "configurations.json")
            << nlohmann::ordered_json{{"version", 1}, {"configurations", list}}.dump();
    }
    // A file with no owners array loads with every configuration owned by uid 0.
    ConfigurationStore older(directory_ / "configurations.json");
    EXPECT_EQ(older.ownedBy(0).size(), 2u);
    EXPECT_EQ(older.ownerOf(list[1]["id"]), 0u);

    // Owners stay across restarts, and each owner's share is kept within the limits on reading.
    ConfigurationStore store(directory_ / "configurations.json");
    const uid_t member = 64201;
    // Saving directly on the store with an owner writes it into the file; the reopened store finds
    // it beside root's two.
    auto own = store.save(sized(1, 10), member);
    ConfigurationStore reopened(directory_ / "configurations.json");
    EXPECT_EQ(reopened.ownerOf(own.id), member);
    EXPECT_EQ(reopened.ownedBy(member), std::vector<TunnelConfiguration>{own});
    EXPECT_EQ(reopened.ownedBy(0).size(), 2u);

    // The owners array runs parallel to configurations by index. The first configurations + 1
    // entries belong to member and the last configurations + 1 to root, so reading must cut each
    // owner down by one.
    nlohmann::ordered_json many = nlohmann::ordered_json::array();
    nlohmann::ordered_json owners = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < 2 * configurationLimits::configurations + 2; ++i) {
        auto c = sized(1, 10);
        c.id = makeConfigurationId();
        many.push_back(c.toJson());
        owners.push_back(i < configurationLimits::configurations + 1 ? member : 0);
    }
    {
        std::ofstream(directory_ / "configurations.json")
            << nlohmann::ordered_json{{"version", 1}, {"configurations", many}, {"owners", owners}}.dump();
    }
    ConfigurationStore crowded(directory_ / "configurations.json");
    EXPECT_EQ(crowded.ownedBy(member).size(), configurationLimits::configurations);
    EXPECT_EQ(crowded.ownedBy(0).size(), configurationLimits::configurations);
}

// A tunnel's provider records into its owner's diagnostics: the configuration's owner, also when
// root starts it.
TEST_F(TunnelControllerTest, EachProviderIsMadeForTheConfigurationsOwner) {
    const uid_t member = 64201;
    const auto own = saved();
    // Clearing the id makes the save store a new configuration, owned by member rather than by
    // root.
    const auto members = onQueue([&] {
        TunnelConfiguration c = own;
        c.id.clear();
        return controller_->save(c, member);
    });
    // Root starts its own configuration, member starts theirs, then root starts member's. Each
    // start ends with a failing completion, so no run is still going and the next start is not
    // refused as busy.
    for (const auto& [id, caller] :
         {std::pair{own.id, uid_t{0}}, std::pair{members.id, member}, std::pair{members.id, uid_t{0}}}) {
        ASSERT_NO_THROW(onQueue([&] { controller_->start(id, StartOptions{}, caller); }));
        provider_->startCompletion(TunnelError("Carrack", 6, "Can’t connect to the VPN. Try again."));
        drain();
    }
    // The third provider is made for member, the configuration's owner, although root started it.
    EXPECT_EQ(providerOwners_, (std::vector<uid_t>{0, member, member}));
}

TEST_F(TunnelControllerTest, RemoveAllStopsTheRunningTunnelAndForgetsEveryError) {
    auto a = saved();
    auto b = saved();
    ASSERT_FALSE(startError(a.id));
    // Configuration a fails and keeps its error; b then connects, so removeAll finds one running
    // tunnel.
    provider_->startCompletion(TunnelError("Carrack", 7, "failed"));
    drain();
    ASSERT_TRUE(onQueue([&] { return controller_->lastError(a.id); }));
    ASSERT_FALSE(startError(b.id));
    provider_->startCompletion(std::nullopt);
    drain();
    onQueue([&] { controller_->removeAll(); });
    // Only b was running, so exactly one stop request goes out, with configurationRemoved.
    EXPECT_EQ(provider_->stopReasons, std::vector<StopReason>{StopReason::configurationRemoved});
    provider_->stopCompletion();
    drain();
    EXPECT_TRUE(ConfigurationStore(directory_ / "configurations.json").all().empty());
    EXPECT_FALSE(onQueue([&] { return controller_->lastError(a.id); }));
    // After removeAll, b's id is unknown and reads as invalid rather than disconnected.
    EXPECT_EQ(onQueue([&] { return controller_->status(b.id); }), VPNStatus::invalid);
}

}  // namespace
}  // namespace kelvo::tunnel
