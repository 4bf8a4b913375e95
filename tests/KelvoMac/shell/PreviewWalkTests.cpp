// Every visible, enabled control of each main screen in preview mode, operated twice in quick
// succession with animations on, as the window system delivers a user's clicks, keys and typing.
// The windows a control opens (the settings sheet, confirmations, alerts) are walked the same way
// and then closed. Built with the sanitizers (scripts/test-sanitized), any fault on the way fails
// the run; otherwise the walk only has to get through.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QWindow>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/settings/SettingsShareButton.h"
#include "KelvoMac/shell/BrindleVPNMacApp.h"
#include "KelvoMac/shell/MacMainWindow.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/shell/PreviewEnvironment.h"
#include "tests/KelvoMac/shell/ShellTestApp.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

// Links the walk follows open nothing: no browser starts.
class LinkSink : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened << url; }
};

struct PreviewScreen {
    const char* name;
    std::vector<std::string> arguments;  // after "brindlevpn --uitesting"
    // Brings the window to the screen as the screenshot tour does.
    std::function<void(BrindleVPNMacApp&)> prepare;
};

// What a control is, as the walk operates it.
QString describe(const QWidget* widget) {
    QString text;
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) text = button->text();
    if (text.isEmpty()) text = widget->accessibleName();
    return QStringLiteral("%1 %2 \"%3\"")
        .arg(QLatin1String(widget->metaObject()->className()), widget->objectName(), text);
}

bool isControl(QWidget* widget) {
    // The scroll areas' own bars only move the view; the walk scrolls each control into view.
    if (qobject_cast<QScrollBar*>(widget)) return false;
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return !edit->isReadOnly();
    if (auto* edit = qobject_cast<QTextEdit*>(widget)) return !edit->isReadOnly();
    if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) return !edit->isReadOnly();
    // A spin box's and a combo box's inner line edit is operated through its box.
    return qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget) ||
           qobject_cast<QAbstractSpinBox*>(widget) || qobject_cast<QAbstractSlider*>(widget) ||
           qobject_cast<QAbstractItemView*>(widget);
}

// Where a control is: its window's kind, its named ancestors, its own kind and text.
QString keyOf(const QWidget* widget) {
    QStringList parts{describe(widget)};
    for (const QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        if (parent->isWindow()) {
            parts.prepend(QLatin1String(parent->metaObject()->className()) + QLatin1Char(' ') + parent->objectName());
            break;
        }
        if (!parent->objectName().isEmpty()) parts.prepend(parent->objectName());
    }
    return parts.join(QLatin1Char('/'));
}

bool insideOtherControl(QWidget* widget) {
    for (QWidget* parent = widget->parentWidget(); parent && !parent->isWindow(); parent = parent->parentWidget()) {
        if (qobject_cast<QComboBox*>(parent) || qobject_cast<QAbstractSpinBox*>(parent)) return true;
    }
    return false;
}

class PreviewWalk : public ::testing::TestWithParam<PreviewScreen> {
protected:
    void SetUp() override {
        // The diagnostics exports the walk makes land in a temporary folder of the test's own.
        previousTmp_ = qEnvironmentVariableIsSet("TMPDIR") ? std::optional(qgetenv("TMPDIR")) : std::nullopt;
        ASSERT_TRUE(temporary_.isValid());
        qputenv("TMPDIR", temporary_.path().toUtf8());
        for (const char* scheme : {"http", "https", "mailto"}) QDesktopServices::setUrlHandler(scheme, &links_, "open");
        // Saving a shared file asks for a place; the walk cancels, as a user may.
        SettingsShareButton::setSaveLocationChooser(
            [](QWidget*, const QString&, std::function<void(QString)> done) { done(QString()); });
        // A popup menu runs a loop of its own until it closes: it is closed once it has shown,
        // and its actions are operated on their own afterwards.
        popupCloser_.setInterval(30);
        QObject::connect(&popupCloser_, &QTimer::timeout, [] {
            if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
        });
        popupCloser_.start();

        app_ = std::make_unique<BrindleVPNMacApp>(test::previewEnvironment(
            scheduler_, diagnostics_, {.arguments = GetParam().arguments, .tunnelOnScheduler = true}));
        app_->openMainWindow();
        ASSERT_TRUE(test::spinEventsUntil([&] { return app_->mainWindow()->isActiveWindow(); }));
        settle();
        if (GetParam().prepare) GetParam().prepare(*app_);
        settle();
    }

    void TearDown() override {
        app_.reset();
        VirtualSleepScheduler::drainEvents();
        popupCloser_.stop();
        SettingsShareButton::setSaveLocationChooser(nullptr);
        for (const char* scheme : {"http", "https", "mailto"}) QDesktopServices::unsetUrlHandler(scheme);
        if (previousTmp_)
            qputenv("TMPDIR", *previousTmp_);
        else
            qunsetenv("TMPDIR");
    }

    // Lets what the operation started run: virtual time for the model's waits, real time for the
    // animations (Qt's own timers).
    void settle() {
        for (int step = 0; step < 4; ++step) {
            scheduler_.advance(250ms);
            test::spinEventsUntil([] { return false; }, 0.08);
        }
    }

    QList<QWidget*> openWindows() const {
        QList<QWidget*> windows;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible() || top->windowType() == Qt::Popup || top->windowType() == Qt::ToolTip) continue;
            windows << top;
        }
        return windows;
    }

    // Operates the controls `top` shows, one not yet operated at a time, and walks the windows
    // each opens. False when `top` closed before every control it showed had its turn.
    bool walk(QWidget* top, int depth) {
        const QPointer<QWidget> walked(top);
        walking_ << walked;
        bool complete = true;
        while (operations_ < kMaxOperations) {
            if (!walked || !walked->isVisible()) {
                complete = false;
                break;
            }
            // A window that opened on its own (a confirmation the model asks for) comes first.
            walkOpened(openWindows(), depth + 1, nullptr);
            if (!walked || !walked->isVisible()) {
                complete = false;
                break;
            }
            const QPointer<QWidget> control = nextControl(walked);
            if (!control) break;
            operated_.insert(keyOf(control));
            const QList<QWidget*> before = openWindows();
            if (!operateTwice(control)) continue;
            ++operations_;
            settle();
            walkOpened(before, depth + 1, [this, control] {
                // Opened again by a single click on the control that opened it.
                if (!control || !control->isVisible() || !control->isEnabled() || !control->window()->windowHandle())
                    return;
                QWidget* window = control->window();
                QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                                  control->mapTo(window, control->visibleRegion().boundingRect().center()));
                settle();
            });
        }
        walking_.removeAll(walked);
        return complete;
    }

    // The first control of `top` in view, enabled and not operated yet.
    QWidget* nextControl(QWidget* top) {
        // Behind a modal window the controls take no input.
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != top) return nullptr;
        // Last made first: a screen's own controls before the toolbar above it, a sheet's rows
        // before the "Done" that closes it, an alert's other choices before its first.
        const QList<QWidget*> widgets = top->findChildren<QWidget*>();
        for (auto it = widgets.rbegin(); it != widgets.rend(); ++it) {
            QWidget* widget = *it;
            if (widget->window() != top || !isControl(widget) || insideOtherControl(widget)) continue;
            if (!widget->isVisible() || !widget->isEnabled() || operated_.contains(keyOf(widget))) continue;
            return widget;
        }
        return nullptr;
    }

    // Walks the windows that are open now and not in `known` (nor being walked), `depth` levels
    // deep, and closes them. A window that closed before all its controls had their turn is opened
    // again with `reopen`, as long as that brings controls not operated yet.
    void walkOpened(const QList<QWidget*>& known, int depth, const std::function<void()>& reopen) {
        for (int round = 0; round < kMaxReopenings; ++round) {
            QList<QPointer<QWidget>> opened;
            for (QWidget* window : openWindows()) {
                if (!known.contains(window) && !walking_.contains(window)) opened << window;
            }
            if (opened.isEmpty()) return;
            const int operationsBefore = operations_;
            bool complete = true;
            for (const QPointer<QWidget>& window : opened) {
                if (!window || !window->isVisible()) continue;
                // A new window gets the focus, as the desktop gives it.
                window->activateWindow();
                // Qt's own file dialog (importing a QR image): choosing files is not this screen's.
                if (depth < kMaxDepth && !qobject_cast<QFileDialog*>(window.data()))
                    complete = walk(window, depth) && complete;
                if (window && window->isVisible()) {
                    if (auto* dialog = qobject_cast<QDialog*>(window.data()))
                        dialog->reject();
                    else
                        window->close();
                    settle();
                }
            }
            if (complete || !reopen || operations_ == operationsBefore) return;
            reopen();
        }
    }

    // Operates `control` twice in quick succession; false when it cannot be reached.
    bool operateTwice(QWidget* control) {
        if (auto* area = scrollAreaOf(control)) area->ensureWidgetVisible(control);
        const QRect visible = control->visibleRegion().boundingRect();
        if (visible.isEmpty()) return false;  // covered by other widgets
        QWidget* top = control->window();
        const QPointer<QWindow> window(top->windowHandle());
        if (!window) return false;
        log_ << QStringLiteral("%1%2").arg(QString(walking_.size() * 2, QLatin1Char(' ')), keyOf(control));
        // A lone "&" would show as an underlined letter: a label means an ampersand with "&&".
        if (auto* button = qobject_cast<QAbstractButton*>(control);
            button && !QKeySequence::mnemonic(button->text()).isEmpty())
            mnemonics_ << describe(button);
        const QPoint at = control->mapTo(top, visible.center());

        if (auto* list = qobject_cast<QAbstractItemView*>(control)) {
            // Each row in view, clicked twice.
            const QPointer<QAbstractItemView> still(list);
            for (int row = 0; window && still && still->isVisible() && list->model() &&
                              row < list->model()->rowCount(list->rootIndex());
                 ++row) {
                QAbstractItemModel* model = list->model();
                const QRect rect = list->visualRect(model->index(row, 0, list->rootIndex()));
                if (!list->viewport()->rect().intersects(rect)) continue;
                QTest::mouseDClick(window, Qt::LeftButton, {}, list->viewport()->mapTo(top, rect.center()));
            }
            return true;
        }
        // The clicks may close the control's window and take the control with it.
        const QPointer<QWidget> still(control);
        const QPointer<QToolButton> menuButton(qobject_cast<QToolButton*>(control));
        QTest::mouseDClick(window, Qt::LeftButton, {}, at);
        if (!still || !window) return true;
        if (qobject_cast<QLineEdit*>(control) || qobject_cast<QTextEdit*>(control) ||
            qobject_cast<QPlainTextEdit*>(control)) {
            for (int time = 0; time < 2 && window && still && focused(still); ++time) {
                for (char key : {'w', 'a', 'l', 'k'}) {
                    if (window) QTest::keyClick(window, key);
                }
                if (window) QTest::keyClick(window, Qt::Key_Return);
            }
        } else if (qobject_cast<QComboBox*>(control) || qobject_cast<QAbstractSpinBox*>(control) ||
                   qobject_cast<QAbstractSlider*>(control)) {
            for (int time = 0; time < 2 && window && still && focused(still); ++time)
                QTest::keyClick(window, Qt::Key_Down);
        } else if (menuButton && menuButton->menu()) {
            // The menu's actions, each twice.
            for (QAction* action : menuButton->menu()->actions()) {
                if (!action->isEnabled() || !action->isVisible() || action->isSeparator()) continue;
                log_ << QStringLiteral("  menu \"%1\"").arg(action->text());
                if (!QKeySequence::mnemonic(action->text()).isEmpty()) mnemonics_ << action->text();
                QPointer<QAction> item(action);
                for (int time = 0; time < 2 && item; ++time) item->trigger();
            }
        }
        return true;
    }

    // Whether `widget` (or a part of it) takes its window's keys.
    static bool focused(QWidget* widget) {
        QWidget* focus = widget->window()->focusWidget();
        return focus && (focus == widget || widget->isAncestorOf(focus));
    }

    static QScrollArea* scrollAreaOf(QWidget* widget) {
        for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
            if (auto* area = qobject_cast<QScrollArea*>(parent)) return area;
        }
        return nullptr;
    }

    // The window's menu commands, each twice; Quit is left out: it ends the preview the walk runs in.
    void walkMenuCommands() {
        MacMainWindow* window = app_->mainWindow();
        for (QAction* action : {window->settingsAction(), window->checkForUpdatesAction()}) {
            if (!action->isEnabled()) continue;
            log_ << QStringLiteral("command \"%1\"").arg(action->text());
            const QList<QWidget*> before = openWindows();
            action->trigger();
            action->trigger();
            settle();
            walkOpened(before, 1, [this, action] {
                action->trigger();
                settle();
            });
        }
    }

    void saveLog() {
        QFile file(test::artifactDir() + QStringLiteral("/preview-walk-%1.txt").arg(QLatin1String(GetParam().name)));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(log_.join(QLatin1Char('\n')).toUtf8());
    }

    // Removed with what is in it once the test's diagnostics are gone.
    QTemporaryDir temporary_;
    std::optional<QByteArray> previousTmp_;
    QTemporaryDir directory_;
    VirtualSleepScheduler scheduler_;
    ConnectionDiagnostics diagnostics_{directory_.path().toStdString(), "app"};
    LinkSink links_;
    QTimer popupCloser_;
    std::unique_ptr<BrindleVPNMacApp> app_;
    QStringList log_;
    // Controls by where they are (window, named ancestors, kind, text): a window opened again
    // has new widgets, and its controls that had their turn are not operated again.
    QSet<QString> operated_;
    QList<QPointer<QWidget>> walking_;
    int operations_ = 0;
    // Labels that would show a letter underlined as a keyboard mnemonic.
    QStringList mnemonics_;
    // Bounds that end a walk that would otherwise go round in circles.
    static constexpr int kMaxOperations = 400;
    static constexpr int kMaxDepth = 4;
    static constexpr int kMaxReopenings = 12;
};

TEST_P(PreviewWalk, EveryControlTakesTwoOperationsInQuickSuccession) {
    walk(app_->mainWindow(), 0);
    walkMenuCommands();
    // What the commands left on screen.
    walk(app_->mainWindow(), 0);
    saveLog();
    EXPECT_TRUE(app_->mainWindow()->isVisible());
    EXPECT_FALSE(log_.isEmpty());
    EXPECT_EQ(mnemonics_, QStringList());
}

const PreviewScreen screens[] = {
    {"dashboard", {}, nullptr},
    {"paired", {"--paired-preview", "--devices-preview"}, nullptr},
    {"onboarding", {"--unpaired-preview"}, [](BrindleVPNMacApp& app) { app.model().setIsDemo(false); }},
    {"verification", {"--pairing-preview"}, [](BrindleVPNMacApp& app) { app.model().setIsDemo(false); }},
    {"recovery", {"--recovery-screen-preview"}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(MainScreens, PreviewWalk, ::testing::ValuesIn(screens),
                         [](const auto& screen) { return std::string(screen.param.name); });

}  // namespace
}  // namespace kelvo

#include "PreviewWalkTests.moc"
