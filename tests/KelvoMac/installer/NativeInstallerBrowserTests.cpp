// A whole installation as the desktop runs it: the AWS sign-in in the real web engine's window on
// Xvfb, and the installer's record and this device's key in a real Secret Service (a private bus
// and keyring, with-secret-service.sh). Screenshots go to artifacts/.
#include <QDialog>
#include <QDir>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/api/DeviceAuth.h"
#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/aws/EmbeddedAWSBrowserPresenter.h"
#include "KelvoMac/aws/browser/EmbeddedAWSBrowserPresentation.h"
#include "KelvoMac/aws/browser/EmbeddedAWSBrowserSession.h"
#include "KelvoMac/pairing/Enrollment.h"
#include "Platform/app/SecretServiceKeychain.h"
#include "Platform/core/Crypto.h"
#include "tests/KelvoMac/aws/browser/WebEngineTestSupport.h"
#include "tests/KelvoMac/installer/InstallerFixture.h"

using namespace kelvo;
using namespace kelvo::installertest;

namespace {

class InstallerDesktopTest : public InstallerFixture {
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
        windows = std::make_unique<browsertest::SignInWindows>("setup-aws-sign-in-window.png");
        InstallerFixture::SetUp();
    }
    void TearDown() override {
        InstallerFixture::TearDown();
        windows.reset();
    }

    // An item as a new launch of the application finds it: through a keychain of its own.
    static std::optional<Bytes> readBack(const std::string& account) {
        return KeychainStore::read(account, false, std::make_shared<SecretServiceKeychain>());
    }

    std::unique_ptr<browsertest::SignInWindows> windows;
};

}  // namespace

TEST_F(InstallerDesktopTest, FromASetupLinkThroughTheSignInWindowToThisDevicePaired) {
    openNewLink();
    ASSERT_TRUE(installer->record());
    const auto redeemed = readBack(NativeInstaller::recordAccount);
    ASSERT_TRUE(redeemed);
    EXPECT_EQ(NativeInstallRecord::decode(toString(*redeemed)), installer->record());

    // The first run signs in through the web engine's window, which closes with the sign-in.
    run(false);
    EXPECT_EQ(installer->error(), std::nullopt);
    EXPECT_EQ(installer->title(), "Ready to install");
    EXPECT_EQ(installer->accountID(), "123456789012");
    EXPECT_EQ(windows->shown(), 1);
    EXPECT_EQ(windows->dialog(), nullptr);
    EXPECT_EQ(EmbeddedAWSBrowserPresenter::shared().session(), nullptr);
    const auto authorize = signIn->requests("/v1/authorize");
    ASSERT_EQ(authorize.size(), 1);
    EXPECT_TRUE(authorize.at(0).header("User-Agent").value_or("").contains("QtWebEngine"))
        << "the authorization page was not loaded by the web engine";
    ASSERT_TRUE(installer->record()->grant);
    EXPECT_TRUE(signIn->issued(installer->record()->grant->access));

    // A new launch takes the signed-in record up from the Secret Service.
    const auto signedIn = *installer->record();
    const auto stored = readBack(NativeInstaller::recordAccount);
    ASSERT_TRUE(stored);
    EXPECT_EQ(NativeInstallRecord::decode(toString(*stored)), signedIn);
    restart();
    ASSERT_EQ(installer->record(), signedIn);
    EXPECT_EQ(installer->actionTitle(), "Install");

    run();
    EXPECT_EQ(installer->error(), std::nullopt);
    EXPECT_TRUE(installer->complete());
    EXPECT_EQ(installer->title(), "Ready");
    EXPECT_EQ(windows->shown(), 1);

    // The deployment is stored and this device's key is the one the record made, kept in the
    // Secret Service under the installation's credential; nothing of the setup is left there.
    const auto deploymentItem = defaults->data(Enrollment::deploymentKey);
    ASSERT_TRUE(deploymentItem);
    const auto deployment = DeploymentConfiguration::decode(toString(*deploymentItem));
    EXPECT_EQ(deployment.apiURL.string(), backend->apiURL().toStdString());
    const DeviceAuth auth(deployment, scheduler.clock(), std::make_shared<SecretServiceKeychain>());
    EXPECT_EQ(apitest::await(auth.signingKeyAsync({})), signedIn.privateKey);
    const auto keyId = KelvoSigning::hash(crypto::P256PrivateKey::fromRaw(signedIn.privateKey).publicKey().x963());
    EXPECT_TRUE(backend->installation().isPaired(keyId));
    EXPECT_EQ(readBack(NativeInstaller::recordAccount), std::nullopt);
    EXPECT_EQ(readBack(Enrollment::pendingAccount), std::nullopt);
    restart();
    EXPECT_EQ(installer->record(), std::nullopt);
}

int main(int argc, char** argv) {
    return browsertest::runWebEngineTests(argc, argv, [] { InstallerDesktopTest::prepareEngine(); });
}
