// The application model's write rules and what it restores at construction.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/pairing/Enrollment.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/Platform/app/AppTestSupport.h"

namespace kelvo {
namespace {

class AppModelStateTest : public ::testing::Test {
protected:
    std::unique_ptr<AppModel> makeModel(std::vector<std::string> arguments = {}) {
        AppModel::Environment environment;
        environment.scheduler = &scheduler;
        environment.defaults = defaults;
        environment.keychain = keychain;
        environment.resources = resources;
        environment.arguments = std::move(arguments);
        environment.diagnostics = &diagnostics;
        return std::make_unique<AppModel>(std::move(environment));
    }

    static DeploymentConfiguration deployment(const std::string& host) {
        return DeploymentConfiguration(*URL::parse("https://" + host + ".execute-api.us-west-2.amazonaws.com"),
                                       "us-west-2", std::string(32, 'a'), "111111111111");
    }

    QTemporaryDir directory;
    VirtualSleepScheduler scheduler;
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    std::shared_ptr<MemoryResourceLoader> resources = std::make_shared<MemoryResourceLoader>();
    ConnectionDiagnostics diagnostics{directory.path().toStdString(), "app"};
};

TEST_F(AppModelStateTest, AFreshModelStartsIdleAndUnpaired) {
    auto model = makeModel();
    EXPECT_EQ(model->session(), ServerSession::off());
    EXPECT_EQ(model->locations(), std::vector<VPNLocation>{VPNLocation::oregon()});
    EXPECT_EQ(model->selectedRegion(), "us-west-2");
    EXPECT_EQ(model->serverPreferences(), (ServerPreferences{false, 8}));
    EXPECT_EQ(model->switchStage(), std::nullopt);
    EXPECT_EQ(model->configuration(), std::nullopt);
    EXPECT_FALSE(model->isPaired());
    EXPECT_EQ(model->client(), nullptr);
    EXPECT_FALSE(model->isUITesting());
    EXPECT_TRUE(model->tunnel());
}

TEST_F(AppModelStateTest, FieldsNotifyOnlyWhenTheirValueChanges) {
    auto model = makeModel();
    int sessions = 0, notices = 0, proposals = 0;
    QObject::connect(model.get(), &AppModel::sessionChanged, [&] { ++sessions; });
    QObject::connect(model.get(), &AppModel::pairingNoticeChanged, [&] { ++notices; });
    QObject::connect(model.get(), &AppModel::notifiedPairingProposalsChanged, [&] { ++proposals; });

    model->setSession(ServerSession::off());
    model->setPairingNotice(std::nullopt);
    model->setNotifiedPairingProposals({});
    EXPECT_EQ(std::tuple(sessions, notices, proposals), std::tuple(0, 0, 0));

    model->setPairingNotice("Device added.");
    model->setPairingNotice("Device added.");
    model->setNotifiedPairingProposals({"p1"});
    model->setNotifiedPairingProposals({"p1"});
    EXPECT_EQ(std::tuple(notices, proposals), std::tuple(1, 1));
}

TEST_F(AppModelStateTest, EveryMessageWriteClearsTheSuccessFlag) {
    auto model = makeModel();
    int messages = 0;
    QObject::connect(model.get(), &AppModel::messageChanged, [&] { ++messages; });
    model->setMessage("Paired. Ready to connect.");
    model->setMessageIsSuccess(true);
    model->setMessage("Paired. Ready to connect.");
    EXPECT_FALSE(model->messageIsSuccess());
    EXPECT_EQ(messages, 1);
    model->setMessageIsSuccess(true);
    model->setMessage(std::nullopt);
    EXPECT_FALSE(model->messageIsSuccess());
}

TEST_F(AppModelStateTest, EveryWantsConnectionWriteIsStoredAndHandedToTheActivity) {
    auto model = makeModel();
    defaults->remove("wantsConnection");
    int changes = 0;
    QObject::connect(model.get(), &AppModel::wantsConnectionChanged, [&] { ++changes; });
    model->setWantsConnection(false);
    EXPECT_EQ(defaults->boolean("wantsConnection"), false);
    EXPECT_EQ(changes, 0);
    model->setWantsConnection(true);
    EXPECT_EQ(defaults->boolean("wantsConnection"), true);
    EXPECT_TRUE(model->connectionActivity().isConnecting());
    EXPECT_EQ(changes, 1);

    // Preview data mode stores nothing.
    auto preview = makeModel({"--uitesting"});
    defaults->remove("wantsConnection");
    preview->setWantsConnection(true);
    EXPECT_FALSE(defaults->contains("wantsConnection"));
    EXPECT_TRUE(preview->connectionActivity().isConnecting());
}

TEST_F(AppModelStateTest, LaunchRestoresAValidStoredDeploymentElseTheResource) {
    const auto stored = deployment("stored1234");
    const auto bundled = deployment("bundle1234");
    resources->add("Deployment.json", toBytes(bundled.encode()));

    defaults->setData("deployment-v1", toBytes(stored.encode()));
    EXPECT_EQ(makeModel()->configuration(), stored);

    // A stored deployment that fails its checks falls back to the resource and stays stored.
    auto invalid = stored;
    invalid.region = "not a region";
    defaults->setData("deployment-v1", toBytes(invalid.encode()));
    auto model = makeModel();
    EXPECT_EQ(model->configuration(), bundled);
    EXPECT_TRUE(defaults->contains("deployment-v1"));
    EXPECT_NE(std::dynamic_pointer_cast<AWSControlClient>(model->client()), nullptr);
    EXPECT_FALSE(model->isPaired());
}

TEST_F(AppModelStateTest, LaunchRestoresRegionWantedConnectionAndPendingEnrollment) {
    defaults->setString("selectedRegion", "eu-north-1");
    defaults->setBoolean("wantsConnection", true);
    keychain->add(Enrollment::pendingAccount, toBytes("not json"));
    auto model = makeModel();
    EXPECT_EQ(model->selectedRegion(), "eu-north-1");
    EXPECT_TRUE(model->wantsConnection());
    EXPECT_TRUE(model->connectionActivity().isConnecting());
    EXPECT_EQ(model->pendingEnrollment(), std::nullopt);
    // An undecodable record is not deleted.
    EXPECT_EQ(keychain->copyMatching(Enrollment::pendingAccount).status, keychain::success);
}

}  // namespace
}  // namespace kelvo
