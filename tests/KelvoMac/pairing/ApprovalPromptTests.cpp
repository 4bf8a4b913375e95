// The approval prompt as a user meets it: a stand-in main window (offscreen), a proposal from a
// new device arriving in the approver's open window, the prompt's texts, and its two answers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "KelvoMac/pairing/PairingApprovalPresenter.h"
#include "tests/KelvoMac/pairing/PairingFlowFixture.h"

namespace kelvo::pairingtest {
namespace {

class ApprovalPromptTest : public PairingFlowFixture {
protected:
    void SetUp() override {
        PairingFlowFixture::SetUp();
        mainWindow = std::make_unique<QWidget>();
        mainWindow->resize(400, 300);
        presenter = new PairingApprovalPresenter(*approver, mainWindow.get());
    }
    void TearDown() override {
        mainWindow.reset();
        PairingFlowFixture::TearDown();
    }

    // The newcomer proposes itself and the approver's next check sees the proposal.
    PendingEnrollment propose() {
        run(newcomer->redeemSetupLink(invitationJSON()));
        run(approver->refreshPairing());
        return *newcomer->pendingEnrollment();
    }
    // Polls on virtual time (the prompt's 100 ms pauses) until the alert is up.
    QMessageBox* alertOn(QWidget* parent) {
        QMessageBox* found = nullptr;
        drive([&] {
            scheduler.advance(std::chrono::milliseconds(100));
            found = parent->findChild<QMessageBox*>(QStringLiteral("pairingApprovalAlert"));
            return found && found->isVisible();
        });
        return found;
    }
    void answer(QMessageBox* alert, const char* button) {
        QTest::mouseClick(alert->findChild<QPushButton*>(QString::fromLatin1(button)), Qt::LeftButton);
        QApplication::processEvents();
    }

    std::unique_ptr<QWidget> mainWindow;
    PairingApprovalPresenter* presenter = nullptr;
};

TEST_F(ApprovalPromptTest, IsOfferedOnceAndApprovesOnlyOnConfirmation) {
    openWindow();
    const auto pending = propose();
    const auto offered = *approver->nextPairingApproval();

    // Nothing is shown while the window is hidden; the prompt waits for it.
    scheduler.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(mainWindow->findChild<QMessageBox*>(), nullptr);
    EXPECT_TRUE(presenter->coordinator().isWatching());
    mainWindow->show();
    auto* alert = alertOn(mainWindow.get());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Add Test Laptop?");
    EXPECT_EQ(alert->informativeText(),
              QString::fromStdString("Check that " + offered.verificationCode + " matches the code on that device."));
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(approver->notifiedPairingProposals().contains(offered.proposalId));
    EXPECT_EQ(approver->requestedPairingApproval(), std::nullopt);
    EXPECT_EQ(alert->grab().save(QStringLiteral("approval-prompt.png")), true);

    // "Not now" sends nothing, and the prompt does not come back by itself.
    answer(alert, "notNowButton");
    EXPECT_TRUE(drive([&] { return !mainWindow->findChild<QMessageBox*>(); }));
    scheduler.advance(std::chrono::seconds(1));
    QApplication::processEvents();
    EXPECT_EQ(mainWindow->findChild<QMessageBox*>(), nullptr);
    EXPECT_TRUE(received("POST", "/pairing/approve").empty());

    // Asked for again from the device list, it is shown on top of the open settings dialog.
    QDialog settings(mainWindow.get());
    settings.setWindowModality(Qt::WindowModal);
    settings.show();
    approver->setRequestedPairingApproval(offered);
    alert = alertOn(&settings);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->parentWidget(), &settings);
    answer(alert, "addDeviceButton");
    ASSERT_TRUE(drive([&] { return approver->pairingNotice() == std::optional<std::string>("Device added."); }));
    EXPECT_EQ(received("POST", "/pairing/approve").size(), 1);
    EXPECT_TRUE(installation().isPaired(pending.pendingPublicKey()));
}

TEST_F(ApprovalPromptTest, AConfirmationAfterTheWindowClosedSendsNothing) {
    mainWindow->show();
    openWindow();
    propose();
    auto* alert = alertOn(mainWindow.get());
    ASSERT_NE(alert, nullptr);
    run(approver->closePairingWindow());
    answer(alert, "addDeviceButton");
    scheduler.advance(std::chrono::seconds(1));
    QApplication::processEvents();
    EXPECT_TRUE(received("POST", "/pairing/approve").empty());
    EXPECT_EQ(approver->pairingNotice(), std::nullopt);
}

}  // namespace
}  // namespace kelvo::pairingtest

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
