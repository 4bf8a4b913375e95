// The location list (loaded from the backend at most every 300 s unless forced, kept through
// failures) and the user's region choice with its guards.
#include <algorithm>

#include "KelvoMac/api/KeychainStore.h"
#include "tests/KelvoMac/switching/SwitchFixture.h"

namespace kelvo::switchtest {
namespace {

using namespace std::chrono_literals;

class LocationList : public SwitchFixture {};

// Reduces a location list to its region codes, in order, so whole lists can be compared with one
// equality.
std::vector<std::string> regions(const std::vector<VPNLocation>& list) {
    std::vector<std::string> out;
    for (const auto& location : list) out.push_back(location.region);
    return out;
}

TEST_F(LocationList, LoadsAtMostEveryFiveMinutesUnlessForcedAndKeepsTheListThroughFailures) {
    // Before any load, the model offers only the default Oregon entry.
    EXPECT_EQ(regions(model->locations()), std::vector<std::string>{"us-west-2"});
    run(model->loadLocations(false));
    EXPECT_EQ(count("GET", "/locations"), 1);
    // The backend's order, unavailable entries included.
    EXPECT_EQ(regions(model->locations()), (std::vector<std::string>{"us-west-2", "eu-central-1", "ap-southeast-2"}));
    EXPECT_FALSE(model->loadingLocations());

    // The throttle lets a load through at exactly 300 s: 299 s after the last successful load no
    // request goes out, and at 300 s one does.
    scheduler.advance(299s);
    run(model->loadLocations(false));
    EXPECT_EQ(count("GET", "/locations"), 1);
    scheduler.advance(1s);
    run(model->loadLocations(false));
    EXPECT_EQ(count("GET", "/locations"), 2);
    scheduler.advance(10s);
    // A forced load ignores that only 10 s have passed since the previous one.
    run(model->loadLocations(true));  // the Retry control
    EXPECT_EQ(count("GET", "/locations"), 3);

    // A failure keeps the list, shows the text and writes one line; the last success still
    // throttles unforced loads.
    backend->script("GET", "/locations", fakes::CannedReply::message(500, QStringLiteral("Internal error.")));
    ::testing::internal::CaptureStdout();
    run(model->loadLocations(true));
    const auto output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(model->locationError(), "Couldn’t load locations. Try again.");
    EXPECT_EQ(model->locations().size(), 3u);
    // rfind with position 0 can only match at the very start, so this checks that the output
    // begins with the error key. The newline count below makes it exactly one line.
    EXPECT_EQ(output.rfind("KELVO_LOCATIONS_ERROR=", 0), 0u) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1);
    // The last success came just before the failed forced load, so this unforced load stays
    // throttled and the count does not move past the failure's request.
    run(model->loadLocations(false));
    EXPECT_EQ(count("GET", "/locations"), 4);

    // A backend without the endpoint offers Oregon alone, as a successful load.
    installation().setLocations(std::nullopt);
    // This load counts as a success, so it also clears the error text left by the failed one.
    run(model->loadLocations(true));
    EXPECT_EQ(regions(model->locations()), std::vector<std::string>{"us-west-2"});
    EXPECT_EQ(model->locationError(), std::nullopt);
}

TEST_F(LocationList, AnUnpairedDeviceLoadsNothing) {
    keychain = std::make_shared<MemoryKeychain>();  // no device key: not paired
    // The model is rebuilt after the keychain swap so it reads its paired state from the empty
    // keychain.
    KeychainStore::setBackend(keychain);
    makeModel();
    EXPECT_FALSE(model->isPaired());
    // Even a forced load sends nothing without pairing, and the default single-entry list stays.
    run(model->loadLocations(true));
    EXPECT_EQ(count("GET", "/locations"), 0);
    EXPECT_EQ(regions(model->locations()), std::vector<std::string>{"us-west-2"});
}

TEST_F(LocationList, AChoiceIsRefusedWhileAnythingConflictsWithIt) {
    run(model->loadLocations(true));
    // After a load the list is in backend order: index 1 is eu-central-1 and index 2 is the
    // unavailable ap-southeast-2.
    const auto frankfurt = model->locations().at(1);
    const auto sydney = model->locations().at(2);
    // Turns an edit of a session copy into an arrange step: it reads the model's session, applies
    // the edit and sets it back, because the model is only changed through setSession.
    auto session = [](std::function<void(ServerSession&)> edit) {
        return [edit](AppModel& m) {
            auto s = m.session();
            edit(s);
            m.setSession(s);
        };
    };
    auto staged = LocationSwitch("W1", "S1", "preparing", true, std::nullopt,
                                 SwitchTarget("W1", "eu-central-1", ServerState::starting, "on", 1e10));
    struct Case {
        const char* name;
        VPNLocation location;
        std::function<void(AppModel&)> arrange;
        bool accepted;
    };
    std::vector<Case> cases = {
        {"idle", frankfurt, [](AppModel&) {}, true},
        {"unavailable", sydney, [](AppModel&) {}, false},
        {"switch running", frankfurt, [](AppModel& m) { m.setSwitchStage(AppModel::SwitchStage::preparing); }, false},
        {"server reports a switch", frankfurt, session([&](ServerSession& s) { s.locationSwitch = staged; }), false},
        {"command in flight", frankfurt, [](AppModel& m) { m.setCommand(std::string("stopping")); }, false},
        {"start pending", frankfurt, [](AppModel& m) { m.setPendingStart(true); }, false},
        {"server deleting", frankfurt, session([](ServerSession& s) { s.serverState = ServerState::deleting; }), false},
        {"switch cleanup pending", frankfurt, session([](ServerSession& s) { s.switchCleanupPending = true; }), false},
        {"tunnel being connected", frankfurt, [](AppModel& m) { m.setConnectingTunnel(true); }, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the stored choice and rebuilding the model keeps the idle case's accepted
        // region from becoming the starting point of every later case.
        defaults->remove("selectedRegion");
        makeModel();
        run(model->loadLocations(true));
        // The picker is opened first, so each case can show that an accepted choice closes it and
        // a refused one leaves it open.
        model->setShowLocations(true);
        c.arrange(*model);
        model->selectRegion(c.location);
        EXPECT_EQ(model->selectedRegion(), c.accepted ? c.location.region : "us-west-2");
        EXPECT_EQ(model->hasPendingLocationSelection(), c.accepted);
        EXPECT_EQ(model->showLocations(), !c.accepted);
        // Only an accepted choice is written to defaults; a refused one writes nothing at all.
        EXPECT_EQ(defaults->string("selectedRegion"),
                  c.accepted ? std::optional<std::string>(c.location.region) : std::nullopt);
    }

    // The accepted choice survives a relaunch and is not overwritten by the server's region.
    makeModel();
    EXPECT_EQ(model->selectedRegion(), "us-west-2");  // the last case was refused
    model->selectRegion(frankfurt);
    // A fresh model reads the choice that selectRegion stored before the relaunch.
    makeModel();
    EXPECT_EQ(model->selectedRegion(), "eu-central-1");
    // Selecting again leaves a pending choice, and the snapshot below must not replace it with its
    // own us-west-2 region.
    model->selectRegion(frankfurt);
    auto snapshot = backendSession();
    snapshot.desired = "on";
    snapshot.region = "us-west-2";
    model->applySessionSnapshot(snapshot, true);
    EXPECT_EQ(model->selectedRegion(), "eu-central-1");
}

}  // namespace
}  // namespace kelvo::switchtest
