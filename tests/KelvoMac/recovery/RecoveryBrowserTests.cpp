// A whole recovery as the desktop runs it: the recovery screen on Xvfb, the AWS sign-in in the real
// web engine's window, and the recovery record and this device's key in a real Secret Service (a
// private bus and keyring, with-secret-service.sh). Screenshots go to artifacts/.
#include <QDialog>
#include <QDir>
#include <QPushButton>
#include <QTest>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/api/DeviceAuth.h"
#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/aws/EmbeddedAWSBrowserPresenter.h"
#include "KelvoMac/aws/browser/EmbeddedAWSBrowserPresentation.h"
#include "KelvoMac/aws/browser/EmbeddedAWSBrowserSession.h"
#include "KelvoMac/pairing/Enrollment.h"
#include "KelvoMac/recovery/AWSRecoveryView.h"
#include "Platform/app/SecretServiceKeychain.h"
#include "Platform/core/Crypto.h"
#include "tests/KelvoMac/aws/browser/WebEngineTestSupport.h"
#include "tests/KelvoMac/recovery/RecoveryFixture.h"

using namespace kelvo;
using namespace kelvo::recoverytest;

namespace {

QCoro::Task<> countCall(int* calls) {
    ++*calls;
    co_return;
}

class RecoveryDesktopTest : public RecoveryFixture {
public:
    // Before the engine starts: the proxy variables and the test CA in the engine's trust store.
    static void prepareEngine() {
        proxy();
        browsertest::trustInWebEngine(pki().caPath());
    }

protected:
    void SetUp() override {
        keychainBackend = std::make_shared<SecretServiceKeychain>();
        browserFactory = EmbeddedAWSBrowserSession::factory(&scheduler);
        windows = std::make_unique<browsertest::SignInWindows>("recovery-aws-sign-in-window.png");
        EmbeddedAWSBrowserPresenter::shared().setSession(nullptr);
        RecoveryFixture::SetUp();
    }
    void TearDown() override {
        view.reset();
        RecoveryFixture::TearDown();
        windows.reset();
    }

    // An item as a new launch of the application finds it: through a keychain of its own.
    static std::optional<Bytes> readBack(const std::string& account) {
        return KeychainStore::read(account, false, std::make_shared<SecretServiceKeychain>());
    }
    void click(const QString& text) {
        for (auto* button : view->findChildren<QPushButton*>()) {
            if (button->text() == text && button->isVisibleTo(view.get())) {
                QTest::mouseClick(button, Qt::LeftButton);
                return;
            }
        }
        FAIL() << text.toStdString() << " is not shown";
    }

    std::unique_ptr<browsertest::SignInWindows> windows;
    std::unique_ptr<AWSRecoveryView> view;
    int finishedCalls = 0;
};

}  // namespace

TEST_F(RecoveryDesktopTest, FromTheSignInWindowToThisDevicePairedAgainBesideTheOtherDevices) {
    putInstallation(Mode::owner);
    view = std::make_unique<AWSRecoveryView>(recovery.get(), [this] { return countCall(&finishedCalls); });
    view->resize(720, 640);
    view->show();

    // Discovery signs in through the web engine's window, which closes with the sign-in.
    recovery->discover();
    ASSERT_TRUE(driveUntil([&] { return !recovery->busy(); }));
    EXPECT_EQ(recovery->error(), std::nullopt);
    EXPECT_EQ(windows->shown(), 1);
    EXPECT_EQ(windows->dialog(), nullptr);
    const auto authorize = signInService->requests("/v1/authorize");
    ASSERT_EQ(authorize.size(), 1);
    EXPECT_TRUE(authorize.at(0).header("User-Agent").value_or("").contains("QtWebEngine"))
        << "the authorization page was not loaded by the web engine";
    ASSERT_TRUE(recovery->record() && recovery->record()->grant);
    EXPECT_TRUE(signInService->issued(recovery->record()->grant->access));
    ASSERT_EQ(recovery->targets().size(), 1u);
    view->grab().save(browsertest::artifactDir() + "/recovery-found.png");

    // A new launch takes the signed-in recovery up from the Secret Service.
    const auto stored = readBack(AWSRecovery::recordAccount);
    ASSERT_TRUE(stored);
    EXPECT_EQ(RecoveryRecord::decode(toString(*stored)).id, recovery->record()->id);
    const auto key = recovery->record()->key;

    // The user restores access; the screen opens the VPN and closes itself.
    click("Restore access");
    ASSERT_TRUE(driveUntil([&] { return !recovery->active() || (!recovery->busy() && recovery->error()); }));
    EXPECT_EQ(recovery->error(), std::nullopt);
    EXPECT_TRUE(recovery->complete());
    EXPECT_EQ(finishedCalls, 1);
    EXPECT_EQ(windows->shown(), 1);

    // This device's key is the recovery's, kept in the Secret Service under the installation's
    // credential; the phone stays paired; the AWS sign-in is revoked and nothing of the recovery
    // is left in the keychain.
    const auto deploymentItem = defaults->data(Enrollment::deploymentKey);
    ASSERT_TRUE(deploymentItem);
    const auto deployment = DeploymentConfiguration::decode(toString(*deploymentItem));
    EXPECT_EQ(deployment.apiURL.string(), backend->apiURL().toStdString());
    const DeviceAuth auth(deployment, scheduler.clock(), std::make_shared<SecretServiceKeychain>());
    EXPECT_EQ(apitest::await(auth.signingKeyAsync({})), key);
    const auto keyId = KelvoSigning::hash(crypto::P256PrivateKey::fromRaw(key).publicKey().x963());
    EXPECT_TRUE(backend->installation().isPaired(keyId));
    EXPECT_TRUE(backend->installation().isPaired(phoneKeyId));
    EXPECT_EQ(backend->installation().revokedRecoverySignIns().size(), 1u);
    EXPECT_EQ(readBack(AWSRecovery::recordAccount), std::nullopt);
    EXPECT_EQ(readBack(Enrollment::pendingAccount), std::nullopt);
    EXPECT_EQ(relaunch()->record(), std::nullopt);
}

int main(int argc, char** argv) {
    return browsertest::runWebEngineTests(argc, argv, [] { RecoveryDesktopTest::prepareEngine(); });
}
