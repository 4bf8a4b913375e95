// The share menu's "Save As…" dialog lives on the settings sheet, and the model may close that sheet
// at any moment (a status check that finds an access error does): the dialog goes with the sheet,
// an answer that comes after the sheet is gone does nothing, and the menu itself survives it too.
// The dialog's own nested loops (its replace question, its file list's context menu) keep objects
// on their stacks: the sheet closed meanwhile ends them and is deleted only after they returned
// (the sanitized run would report a bad free otherwise).
#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "KelvoMac/api/DeviceAccessError.h"
#include "KelvoMac/settings/SettingsShareButton.h"
#include "KelvoMac/shell/MacRootView.h"
#include "tests/KelvoMac/connection/ScriptedControlClient.h"
#include "tests/KelvoMac/settings/SettingsFixture.h"
#include "tests/KelvoMac/settings/TemporaryFolderVariable.h"

namespace kelvo::settingstest {
namespace {

class ShareSaveDialogTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        makeModel();
        window.resize(880, 700);
        MacUpdater::supply(&window, updates.get());
        root = new MacRootView(*model, &window);
        root->resize(window.size());
        window.show();
        settle();
    }
    void TearDown() override {
        SettingsShareButton::setSaveLocationChooser(nullptr);
        delete root;
        SettingsFixture::TearDown();
    }

    // Opens the sheet through the model and prepares the export: the share button is ready.
    SettingsShareButton* openSheetWithExport() {
        model->setShowSettings(true);
        if (!spinUntil([&] { return root->settingsSheet() && root->settingsSheet()->isVisible(); })) return nullptr;
        auto* settings = root->settingsSheet()->findChild<MacSettingsView*>();
        if (!settings) return nullptr;
        click(settings->prepareExportButton());
        return settings->shareDiagnosticsButton()->isVisible() ? settings->shareDiagnosticsButton() : nullptr;
    }

    // The save dialog open on the sheet now, if any.
    QFileDialog* saveDialog() const {
        QDialog* sheet = root->settingsSheet();
        if (!sheet) return nullptr;
        for (auto* dialog : sheet->findChildren<QFileDialog*>())
            if (dialog->isVisible()) return dialog;
        return nullptr;
    }

    // Runs `act` once `ready()` holds, from the event loop, whether or not the caller is blocked
    // in a loop of its own meanwhile.
    void whenReady(std::function<bool()> ready, std::function<void()> act) {
        auto* poll = new QTimer(&window);
        poll->setInterval(10);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, ready = std::move(ready), act = std::move(act)] {
            if (!ready()) return;
            poll->stop();
            poll->deleteLater();
            act();
        });
        poll->start();
    }

    bool sheetClosed() {
        return spinUntil([&] { return !root->settingsSheet() && !model->showSettings(); });
    }

    QTemporaryDir temporary;
    TemporaryFolderVariable temporaryVariable{temporary.path()};
    QWidget window;
    MacRootView* root = nullptr;
};

TEST_F(ShareSaveDialogTest, TheModelClosesTheSheetWhileTheDesktopsSaveDialogIsOpen) {
    SettingsShareButton* share = openSheetWithExport();
    ASSERT_NE(share, nullptr);
    QPointer<QFileDialog> seen;
    bool opened = false;
    whenReady([&] { return saveDialog() != nullptr; },
              [&] {
                  seen = saveDialog();
                  opened = true;
                  model->setShowSettings(false);
              });
    share->saveAction()->trigger();
    ASSERT_TRUE(sheetClosed());
    EXPECT_TRUE(opened);
    EXPECT_TRUE(spinUntil([&] { return seen.isNull(); }));  // the dialog went with the sheet
    EXPECT_EQ(ShellDialog::find(QStringLiteral("shareSaveFailedAlert")), nullptr);

    // The sheet opens again, and so does its dialog; this time it is answered, and then the model
    // closes the sheet.
    share = openSheetWithExport();
    ASSERT_NE(share, nullptr);
    const QString target = temporary.filePath(QStringLiteral("saved.jsonl"));
    whenReady([&] { return saveDialog() != nullptr; },
              [&] {
                  QFileDialog* dialog = saveDialog();
                  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                  ASSERT_NE(name, nullptr);
                  name->setText(target);
                  QTest::keyClick(name, Qt::Key_Return);
              });
    share->saveAction()->trigger();
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(target) && saveDialog() == nullptr; }));
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll().contains("export_requested"));
    model->setShowSettings(false);
    ASSERT_TRUE(sheetClosed());
}

TEST_F(ShareSaveDialogTest, AnAnswerAfterTheSheetIsGoneWritesNothing) {
    std::function<void(QString)> answer;
    SettingsShareButton::setSaveLocationChooser(
        [&](QWidget*, const QString&, std::function<void(QString)> done) { answer = std::move(done); });
    SettingsShareButton* share = openSheetWithExport();
    ASSERT_NE(share, nullptr);
    share->saveAction()->trigger();
    ASSERT_TRUE(answer);
    QPointer<QDialog> sheet = root->settingsSheet();
    model->setShowSettings(false);
    ASSERT_TRUE(sheetClosed());
    ASSERT_TRUE(spinUntil([&] { return sheet.isNull(); }));
    const QString target = temporary.filePath(QStringLiteral("late.jsonl"));
    answer(target);
    settle();
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_EQ(ShellDialog::find(QStringLiteral("shareSaveFailedAlert")), nullptr);
}

TEST_F(ShareSaveDialogTest, TheModelClosesTheSheetWhileTheShareMenuIsOpen) {
    SettingsShareButton* share = openSheetWithExport();
    ASSERT_NE(share, nullptr);
    QPointer<QMenu> menu = share->menu();
    whenReady([&] { return menu && menu->isVisible(); }, [&] { model->setShowSettings(false); });
    // Pressed only: the button is gone before a release could reach it.
    QTest::mousePress(share, Qt::LeftButton);
    ASSERT_TRUE(sheetClosed());
    EXPECT_TRUE(spinUntil([&] { return menu.isNull(); }));
}

// The replace question and the file list's context menu, each closed by the model while it runs:
// by closing the sheet, and by a status check that finds this device's access revoked.
enum class Loop { replaceQuestion, contextMenu };
enum class Closer { hideSettings, accessError };
struct LoopCase {
    const char* name;
    Loop loop;
    Closer closer;
};

class ShareSaveLoopTest : public ShareSaveDialogTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(ShareSaveLoopTest, TheModelClosesTheSheetWhileALoopOfTheSaveDialogRuns) {
    const LoopCase& c = GetParam();
    const QString existing = temporary.filePath(QStringLiteral("existing.jsonl"));
    {
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("kept\n");
    }
    auto client = std::make_shared<connectiontest::ScriptedControlClient>(model->clock(), "");
    model->setClient(client);
    SettingsShareButton* share = openSheetWithExport();
    ASSERT_NE(share, nullptr);
    QPointer<QDialog> sheet = root->settingsSheet();

    // What runs inside the dialog's loop: the loop it opened, found from inside it.
    auto loopOpen = [&]() -> QWidget* {
        QFileDialog* dialog = saveDialog();
        if (!dialog) return nullptr;
        if (c.loop == Loop::replaceQuestion) {
            for (auto* box : dialog->findChildren<QMessageBox*>())
                if (box->isVisible()) return box;
        } else {
            for (auto* menu : dialog->findChildren<QMenu*>())
                if (menu->isVisible()) return menu;
        }
        return nullptr;
    };
    bool closedInsideTheLoop = false;
    whenReady([&] { return loopOpen() != nullptr; },
              [&] {
                  if (c.closer == Closer::hideSettings) {
                      model->setShowSettings(false);
                  } else {
                      client->fail("currentSession",
                                   std::make_exception_ptr(DeviceAccessError(DeviceAccessError::pairingRequired)));
                      model->refreshStatus();
                  }
                  closedInsideTheLoop = !model->showSettings();
              });
    // Opens the dialog's loop from the event loop, as the user's key or click would.
    whenReady([&] { return saveDialog() != nullptr; },
              [&] {
                  QFileDialog* dialog = saveDialog();
                  if (c.loop == Loop::replaceQuestion) {
                      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                      name->setText(existing);
                      QTest::keyClick(name, Qt::Key_Return);  // asks whether to replace it
                  } else {
                      auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
                      const QPoint at(10, 10);
                      QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
                      QCoreApplication::sendEvent(list->viewport(), &event);
                  }
              });
    share->saveAction()->trigger();
    ASSERT_TRUE(sheetClosed());
    EXPECT_TRUE(closedInsideTheLoop);
    EXPECT_TRUE(spinUntil([&] { return sheet.isNull(); }));
    // The existing file was not replaced, and nothing is left on screen.
    QFile kept(existing);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "kept\n");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShareSaveLoopTest,
    ::testing::Values(LoopCase{"replaceQuestionSettingsHidden", Loop::replaceQuestion, Closer::hideSettings},
                      LoopCase{"replaceQuestionAccessError", Loop::replaceQuestion, Closer::accessError},
                      LoopCase{"contextMenuSettingsHidden", Loop::contextMenu, Closer::hideSettings},
                      LoopCase{"contextMenuAccessError", Loop::contextMenu, Closer::accessError}),
    [](const ::testing::TestParamInfo<LoopCase>& loop) { return std::string(loop.param.name); });

}  // namespace
}  // namespace kelvo::settingstest
