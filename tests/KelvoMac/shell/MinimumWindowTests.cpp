// Each main screen in the real window at the smallest size the window announces: every visible
// control lies whole inside the window (and inside every parent that clips it), and every text has
// the room it needs. Run at 100 % and, by ctest, again at 200 % (QT_SCALE_FACTOR=2), where the
// minimum stays the same in device-independent pixels while the fonts are drawn at twice the size.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/recovery/AWSRecovery.h"
#include "KelvoMac/shell/BrindleVPNMacApp.h"
#include "KelvoMac/shell/ConnectionOrb.h"
#include "KelvoMac/shell/MacDashboardView.h"
#include "KelvoMac/shell/MacMainWindow.h"
#include "KelvoMac/shell/MacRootView.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/shell/PreviewEnvironment.h"
#include "tests/KelvoMac/shell/ShellTestApp.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using Screen = MacRootView::Screen;

// The enrollment the pairing preview shows: a placeholder installation's invitation.
PendingEnrollment sampleEnrollment() {
    PairingInvitation invitation(
        "kelvo-pairing", 1, *URL::parse("https://abcdefghij.execute-api.us-west-2.amazonaws.com"),
        *URL::parse("https://klmnopqrst.execute-api.us-west-2.amazonaws.com"), std::string(32, 'a'), "111111111111",
        "us-west-2", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", 2'000'000'000);
    return PendingEnrollment{invitation, "preview", Bytes(32, 7)};
}

QString describe(const QWidget* widget) {
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) text = label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) text = button->text();
    if (text.isEmpty()) text = widget->accessibleName();
    return QStringLiteral("%1 %2 \"%3\"")
        .arg(QLatin1String(widget->metaObject()->className()), widget->objectName(), text);
}

// What a user reads or operates; the containers around them only lay them out.
bool isControl(const QWidget* widget) {
    if (qobject_cast<const QScrollBar*>(widget)) return false;
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return !label->text().trimmed().isEmpty() || !label->pixmap().isNull();
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QLineEdit*>(widget) ||
           qobject_cast<const QAbstractScrollArea*>(widget) || qobject_cast<const QProgressBar*>(widget) ||
           qobject_cast<const QAbstractSpinBox*>(widget) || qobject_cast<const QComboBox*>(widget) ||
           qobject_cast<const ConnectionOrb*>(widget);
}

// Whether `widget` is the viewport of a scroll area (or an item view).
bool isViewport(const QWidget* widget) {
    const auto* area =
        widget->parentWidget() ? qobject_cast<const QAbstractScrollArea*>(widget->parentWidget()) : nullptr;
    return area && area->viewport() == widget;
}

// The part of `widget` the window shows: its rectangle in window coordinates, cut by the window and
// by every parent on the way. What lies in a scroll area is reached by scrolling up and down, never
// sideways: it is cut only at its viewport's sides (the scroll area is checked in its own right).
QRect shownPart(const QWidget* widget, const QWidget* window) {
    QRect shown(widget->mapTo(window, QPoint()), widget->size());
    for (const QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        const QRect area(parent->mapTo(window, QPoint()), parent->size());
        if (isViewport(parent)) {
            shown.setLeft(std::max(shown.left(), area.left()));
            shown.setRight(std::min(shown.right(), area.right()));
            return shown;
        }
        shown &= area;
        if (parent == window) break;
    }
    return shown;
}

// Why the text of `widget` does not show whole at its size, or nothing.
QString textProblem(const QWidget* widget) {
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        if (label->text().isEmpty()) return {};
        const QSize needed =
            label->wordWrap() ? QSize(0, label->heightForWidth(label->width())) : label->minimumSizeHint();
        if (needed.width() > label->width() || needed.height() > label->height())
            return QStringLiteral("needs %1 × %2, has %3 × %4")
                .arg(needed.width())
                .arg(needed.height())
                .arg(label->width())
                .arg(label->height());
        // A word longer than the wrapped label's width is cut as well.
        if (label->wordWrap()) {
            const QFontMetrics metrics(label->font());
            const int room = label->contentsRect().width() - 2 * label->margin();
            for (const QString& word : label->text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
                if (metrics.horizontalAdvance(word) > room)
                    return QStringLiteral("the word \"%1\" is wider than %2").arg(word).arg(room);
        }
        return {};
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        const auto* tool = qobject_cast<const QToolButton*>(widget);
        if (button->text().isEmpty() || (tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly)) return {};
        int needed = QFontMetrics(button->font()).horizontalAdvance(button->text());
        if (!button->icon().isNull()) needed += button->iconSize().width() + 4;
        if (needed > button->width()) return QStringLiteral("text needs %1, has %2").arg(needed).arg(button->width());
    }
    return {};
}

// Every visible control of `window` that is cut or whose text has no room, as lines to read.
QStringList faults(QWidget* window) {
    QStringList found;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (widget->window() != window || !widget->isVisible() || !isControl(widget)) continue;
        const QRect whole(widget->mapTo(window, QPoint()), widget->size());
        const QRect shown = shownPart(widget, window);
        if (shown != whole)
            found << QStringLiteral("%1: at %2,%3 %4 × %5, only %6 × %7 shown")
                         .arg(describe(widget))
                         .arg(whole.x())
                         .arg(whole.y())
                         .arg(whole.width())
                         .arg(whole.height())
                         .arg(shown.width())
                         .arg(shown.height());
        if (const QString problem = textProblem(widget); !problem.isEmpty())
            found << describe(widget) + QStringLiteral(": ") + problem;
    }
    return found;
}

class MinimumWindowTest : public ::testing::Test {
protected:
    void TearDown() override {
        app_.reset();
        VirtualSleepScheduler::drainEvents();
    }

    void launch(std::vector<std::string> arguments) {
        app_ = std::make_unique<BrindleVPNMacApp>(test::previewEnvironment(
            scheduler_, diagnostics_,
            {.arguments = std::move(arguments), .tunnelOnScheduler = true, .shippedPolicy = true}));
        app_->openMainWindow();
        // The launch task's first steps (a paired preview's first status check among them).
        for (int i = 0; i < 8; ++i) {
            scheduler_.advance(250ms);
            VirtualSleepScheduler::drainEvents();
        }
    }

    // Runs virtual time until `done` holds: the launch and the connection wait on it, the
    // animations and the window system's answers take real time. The connected orb draws every
    // frame of virtual time through the GL layer, so a busy machine makes its rounds long: the
    // real-time last guard stays well above that.
    bool settle(const std::function<bool()>& done) { return test::settleUntil(scheduler_, done, 100ms, 60s, 180); }

    QTemporaryDir directory_;
    VirtualSleepScheduler scheduler_;
    ConnectionDiagnostics diagnostics_{directory_.path().toStdString(), "app"};
    std::unique_ptr<BrindleVPNMacApp> app_;
};

TEST_F(MinimumWindowTest, EveryMainScreenShowsWholeAtTheSmallestWindow) {
    const int scale = qRound(qApp->devicePixelRatio() * 100);
    // The run at 200 % is that scale indeed.
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) {
        ASSERT_EQ(scale, qRound(qEnvironmentVariable("QT_SCALE_FACTOR").toDouble() * 100));
    }
    const auto dashboard = [this] { return app_->rootView()->dashboard(); };
    const auto toggleSidebar = [this, dashboard] {
        dashboard()->toggleSidebar();
        return settle([&] { return !dashboard()->sidebarAnimating(); });
    };
    // The sidebar shown again, animated, in the smallest window without it: the window grows to the
    // room the sidebar needs by itself.
    const auto showSidebarInTheSmallestWindow = [this, toggleSidebar] {
        QWidget* window = app_->mainWindow();
        if (!toggleSidebar()) return false;
        window->resize(window->minimumSize());
        if (!settle([&] { return window->size() == window->minimumSize(); }) || !toggleSidebar()) return false;
        return settle([&] { return window->width() > MacMainWindow::kMinimumContentSize.width(); });
    };
    const auto connect = [this] {
        app_->model().primaryAction();
        return settle([&] { return app_->model().tunnelState() == TunnelState::connected; });
    };
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::function<bool()> prepare;
        Screen screen;
    } screens[] = {
        {"onboarding",
         {"--unpaired-preview"},
         [&] {
             app_->model().setIsDemo(false);
             return true;
         },
         Screen::onboarding},
        {"verification",
         {"--pairing-preview"},
         [&] {
             app_->model().setIsDemo(false);
             if (!app_->model().pendingEnrollment()) app_->model().setPendingEnrollment(sampleEnrollment());
             return true;
         },
         Screen::verification},
        {"recovery",
         {"--unpaired-preview"},
         [&] {
             app_->model().setIsDemo(false);
             app_->model().recovery()->setActive(true);
             return true;
         },
         Screen::recovery},
        {"required-update", {"--paired-preview"}, [] { return true; }, Screen::requiredUpdate},
        {"dashboard", {}, [] { return true; }, Screen::dashboard},
        {"dashboard-sidebar-hidden", {}, toggleSidebar, Screen::dashboard},
        {"dashboard-sidebar-shown-again", {}, showSidebarInTheSmallestWindow, Screen::dashboard},
        {"dashboard-connected", {}, connect, Screen::dashboard},
        {"dashboard-connected-sidebar-hidden", {}, [&] { return connect() && toggleSidebar(); }, Screen::dashboard},
    };
    for (const auto& screen : screens) {
        SCOPED_TRACE(screen.name);
        launch(screen.arguments);
        // A state not reached is a failure; what the window shows is still checked.
        EXPECT_TRUE(screen.prepare()) << "the window did not reach the state";
        ASSERT_TRUE(settle([&] { return app_->rootView()->screen() == screen.screen; }));
        QWidget* window = app_->mainWindow();

        // The size the window announces to the window system for what it shows now.
        test::drainEvents();
        const QSize minimum = window->minimumSize();
        EXPECT_EQ(window->windowHandle()->minimumSize(), minimum);
        window->resize(minimum);
        ASSERT_TRUE(settle([&] { return window->size() == minimum; }));
        // Let the layouts, and the window system's answer to the new size, settle.
        for (int i = 0; i < 10; ++i) settle([] { return true; });
        EXPECT_EQ(window->size(), minimum);
        EXPECT_EQ(window->minimumSize(), minimum);

        test::saveScreenshot(window, QStringLiteral("minimum-window-%1-%2").arg(QLatin1String(screen.name)).arg(scale));
        const QStringList found = faults(window);
        EXPECT_TRUE(found.isEmpty()) << "at " << minimum.width() << " × " << minimum.height() << ", " << scale
                                     << " %:\n  " << found.join(QStringLiteral("\n  ")).toStdString();
        app_.reset();
        VirtualSleepScheduler::drainEvents();
    }
}

}  // namespace
}  // namespace kelvo
