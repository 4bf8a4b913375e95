// The onboarding screen and the pairing verification card as a user meets them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "KelvoMac/shell/MacOnboardingView.h"
#include "KelvoMac/shell/MacPairingVerificationCard.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

QStringList labelTexts(const QWidget& widget) {
    QStringList texts;
    for (QLabel* label : widget.findChildren<QLabel*>()) {
        if (label->isVisibleTo(&widget) && !label->text().isEmpty()) texts << label->text();
    }
    return texts;
}

TEST(MacOnboardingView, ShowsItsTextsAndSubmitsTypedAndPastedCodes) {
    MacOnboardingView view;
    view.resize(880, 660);
    view.show();
    EXPECT_EQ(labelTexts(view), (QStringList{"Add your computer", "Open your setup link or import a QR code.",
                                             "Need to recover access?"}));
    EXPECT_EQ(view.field()->placeholderText(), "Setup link or code");
    EXPECT_EQ(view.importButton()->text(), "Import QR code");
    EXPECT_EQ(view.recoverButton()->text(), "Sign in with AWS");
    EXPECT_EQ(view.continueButton()->accessibleName(), "Continue");
    EXPECT_EQ(view.continueButton()->toolTip(), "Continue");
    test::saveScreenshot(&view, "onboarding-light");

    QSignalSpy submits(&view, &MacOnboardingView::submitRequested);
    // Only spaces and line breaks: Continue stays disabled, but Return still submits.
    QTest::keyClicks(view.field(), "   ");
    EXPECT_FALSE(view.continueButton()->isEnabled());
    QTest::keyClick(view.field(), Qt::Key_Return);
    ASSERT_EQ(submits.count(), 1);
    EXPECT_EQ(submits.takeFirst().at(0).toString(), "   ");

    // A pasted multi-line invitation reaches the model as it was pasted.
    view.field()->clear();
    const QString pasted = "{\n  \"type\": \"kelvo-pairing\"\n}";
    QApplication::clipboard()->setText(pasted);
    view.field()->setFocus();
    view.field()->paste();
    EXPECT_TRUE(view.continueButton()->isEnabled());
    QTest::mouseClick(view.continueButton(), Qt::LeftButton);
    ASSERT_EQ(submits.count(), 1);
    EXPECT_EQ(submits.takeFirst().at(0).toString().simplified(), pasted.simplified());
}

TEST(MacOnboardingView, SubmittingDisablesTheGroupAndShowsProgress) {
    MacOnboardingView view;
    view.show();
    view.setCode("brindlevpn://pair?payload=x");
    view.setSubmitting(true);
    EXPECT_FALSE(view.field()->isEnabled());
    EXPECT_FALSE(view.continueButton()->isEnabled());
    EXPECT_FALSE(view.importButton()->isEnabled());
    EXPECT_TRUE(view.findChild<QProgressBar*>("submitProgress")->isVisible());
    view.setSubmitting(false);
    EXPECT_TRUE(view.continueButton()->isEnabled());
    EXPECT_FALSE(view.findChild<QProgressBar*>("submitProgress")->isVisible());

    view.setPairingNotice(std::string("This invitation expired."));
    EXPECT_TRUE(labelTexts(view).contains("This invitation expired."));
    view.setRecoveryBusy(true);
    EXPECT_FALSE(view.recoverButton()->isEnabled());
    EXPECT_TRUE(view.findChild<QProgressBar*>("recoveryProgress")->isVisible());
}

TEST(MacPairingVerificationCard, ShowsTheCodeAndCancelsWithEscape) {
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        MacPairingVerificationCard card;
        card.resize(880, 660);
        card.show();
        card.setCode("3F2A 9C01 BE47");
        card.setNotice(std::string("Could not remove credentials from the Keychain."));
        EXPECT_EQ(card.codeLabel()->objectName(), "pairingVerificationCode");
        EXPECT_TRUE(card.codeLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_EQ(labelTexts(card), (QStringList{"3F2A 9C01 BE47", "Approve this code on your other device.",
                                                 "Could not remove credentials from the Keychain."}));
        test::saveScreenshot(&card, dark ? "verification-card-dark" : "verification-card-light");

        QSignalSpy cancels(&card, &MacPairingVerificationCard::cancelRequested);
        card.activateWindow();
        card.setFocus();
        QTest::keyClick(&card, Qt::Key_Escape);
        QTest::mouseClick(card.cancelButton(), Qt::LeftButton);
        EXPECT_EQ(cancels.count(), 2);
    }
    test::useDarkPalette(false);
}

}  // namespace
}  // namespace kelvo
