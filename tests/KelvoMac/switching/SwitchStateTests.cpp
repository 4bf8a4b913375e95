// The switch state's guards: a flow recognises that it was superseded, and clears only its own
// state; a reset ends whichever flow runs.
#include "Platform/core/Errors.h"
#include "tests/KelvoMac/connection/ScriptedControlClient.h"
#include "tests/KelvoMac/switching/SwitchFixture.h"

namespace kelvo::switchtest {
namespace {

class SwitchState : public SwitchFixture {
public:
    bool current(const std::optional<std::string>& operation, const CancellationToken& token = {}) {
        try {
            model->isSwitchCurrent(operation, token);
            return true;
        } catch (const CancellationError&) {
            return false;
        }
    }
};

TEST_F(SwitchState, AFlowIsCurrentOnlyWhileItOwnsTheStateAndTheServerWantsThisDevice) {
    struct Case {
        const char* name;
        std::function<void(AppModel&, CancellationToken&)> arrange;
        bool current;
    };
    auto edit = [](std::function<void(ServerSession&)> change) {
        return [change](AppModel& m, CancellationToken&) {
            auto s = m.session();
            change(s);
            m.setSession(s);
        };
    };
    std::vector<Case> cases = {
        {"owner, desired on, joined absent", [](AppModel&, CancellationToken&) {}, true},
        {"task cancelled", [](AppModel&, CancellationToken& t) { t.cancel(); }, false},
        {"replaced by a newer switch", [](AppModel& m, CancellationToken&) { m.setSwitchOperation(std::string("B")); },
         false},
        {"disconnect running", [](AppModel& m, CancellationToken&) { m.setDisconnecting(true); }, false},
        {"desired off", edit([](ServerSession& s) { s.desired = "off"; }), false},
        {"joined false", edit([](ServerSession& s) { s.joined = false; }), false},
        {"joined true", edit([](ServerSession& s) { s.joined = true; }), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeModel();
        auto s = model->session();
        s.desired = "on";
        model->setSession(s);
        model->setSwitchOperation(std::string("A"));
        CancellationToken token;
        c.arrange(*model, token);
        EXPECT_EQ(current(std::string("A"), token), c.current);
    }
    // Absent ids are equal to each other only.
    makeModel();
    auto s = model->session();
    s.desired = "on";
    model->setSession(s);
    EXPECT_TRUE(model->isCurrentSwitchOperation(std::nullopt));
    EXPECT_FALSE(model->isCurrentSwitchOperation(std::string("A")));
}

TEST_F(SwitchState, ClearingTouchesOnlyTheOwnersStateAndAResetEndsAnyFlow) {
    auto control = std::make_shared<connectiontest::ScriptedControlClient>(scheduler.clock(), "");
    auto arrange = [&](const std::string& operation) {
        model->setSwitchOperation(operation);
        model->setSwitchStage(AppModel::SwitchStage::confirming);
        model->setSwitchID(std::string("W1"));
        model->setSwitchConnectedRegion(std::string("eu-central-1"));
        model->setRecoveredSwitchID(std::string("W0"));
    };

    // A superseded flow's end closes its own live channel and leaves the newer switch alone.
    arrange("B");
    model->endSwitchOperation(control, std::string("A"));
    EXPECT_EQ(control->calls["stopLiveUpdates"], 1);
    EXPECT_EQ(model->switchOperation(), "B");
    EXPECT_EQ(model->switchStage(), AppModel::SwitchStage::confirming);

    // The owner's end clears everything but the switch ids.
    model->clearSwitchOperation(std::string("B"));
    EXPECT_EQ(model->switchOperation(), std::nullopt);
    EXPECT_EQ(model->switchStage(), std::nullopt);
    EXPECT_EQ(model->switchConnectedRegion(), std::nullopt);
    EXPECT_EQ(model->switchID(), "W1");
    EXPECT_EQ(model->recoveredSwitchID(), "W0");

    // With no owner, an absent id still clears the rest.
    model->setSwitchStage(AppModel::SwitchStage::preparing);
    model->clearSwitchOperation(std::nullopt);
    EXPECT_EQ(model->switchStage(), std::nullopt);

    // A reset cancels the running task and clears the switch id, keeping the adopted one.
    arrange("C");
    auto task = startTask([](CancellationToken token) -> QCoro::Task<> {
        return sleepFor(SleepScheduler::system(), std::chrono::hours(1), token);
    });
    model->setSwitchTask(task);
    model->resetSwitchState();
    EXPECT_TRUE(task.isCancelled());
    EXPECT_FALSE(model->switchTask());
    EXPECT_EQ(model->switchOperation(), std::nullopt);
    EXPECT_EQ(model->switchStage(), std::nullopt);
    EXPECT_EQ(model->switchID(), std::nullopt);
    EXPECT_EQ(model->switchConnectedRegion(), std::nullopt);
    EXPECT_EQ(model->recoveredSwitchID(), "W0");
    EXPECT_EQ(model->switchTitle(), std::nullopt);
}

}  // namespace
}  // namespace kelvo::switchtest
