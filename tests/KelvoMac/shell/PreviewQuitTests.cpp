// Quitting a connected preview, driven from outside as a user and a session manager would: the
// application binary runs on the test's X display with its home, runtime and temporary folders
// each pointing at an empty folder; the test clicks the orb and, once the server is up, presses
// Ctrl+Q. The quit question shows the connection is active; then a SIGTERM, or "Disconnect & Quit",
// must end the application promptly and leave every folder empty (the preview's private folder
// and the instance socket included). A second signal, at once or while the application tears
// down, ends it just as cleanly; so do SIGHUP (the terminal closed, a session's end after its
// SIGTERM) and a signal in the first moments of the launch. A launch whose display cannot be
// reached ends at once with one line saying so and leaves nothing either.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <vector>

#include <signal.h>
#include <sys/resource.h>

#include "tests/KelvoMac/shell/ShellTestApp.h"

namespace kelvo {
namespace {

// The folders the run may use while it runs and must leave empty, with the variables that name them.
const std::pair<const char*, const char*> kWatched[] = {
    {"HOME", "home"},
    {"XDG_CONFIG_HOME", "config"},
    {"XDG_RUNTIME_DIR", "runtime"},
    {"TMPDIR", "tmp"},
};

QStringList contents(const QString& folder) {
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) found << it.next();
    return found;
}

// The run's environment: the test's own without a Wayland display or a session bus, each watched
// folder a new empty folder below `base` (the runtime folder private, as a session's is).
void makeRunEnvironment(const QDir& base, QProcessEnvironment& environment) {
    environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("XDG_SESSION_TYPE"));
    // No session bus: nothing is started on the run's behalf, and the keychain is not needed.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
    for (const auto& [variable, name] : kWatched) {
        ASSERT_TRUE(base.mkdir(QString::fromLatin1(name)));
        environment.insert(QString::fromLatin1(variable), base.filePath(QString::fromLatin1(name)));
    }
    QFile::setPermissions(base.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void expectWatchedFoldersEmpty(const QDir& base) {
    for (const auto& [variable, name] : kWatched) {
        const QStringList found = contents(base.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(found.isEmpty()) << variable << ": " << found.join(QStringLiteral(", ")).toStdString();
    }
}

QString brindlevpnBinary() {
    return qEnvironmentVariable("KELVO_BINARY_DIR") + QStringLiteral("/KelvoMac/brindlevpn");
}

// The X tool's output (trimmed), or an empty text when it failed.
QString xdotool(const QStringList& arguments) {
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0) return {};
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

class PreviewQuitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            << "xdotool is missing: scripts/setup installs it";
        ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty()) << "no X display: run under with-xvfb";
        ASSERT_TRUE(root_.isValid());
        QProcessEnvironment environment;
        ASSERT_NO_FATAL_FAILURE(makeRunEnvironment(QDir(root_.path()), environment));
        app_.setProcessEnvironment(environment);
        // SIGHUP's default action, as a launch from a terminal has it, also when the tests were
        // started with it ignored.
        app_.setChildProcessModifier([] { ::signal(SIGHUP, SIG_DFL); });
        const QString binary = brindlevpnBinary();
        if (underNohup_) {
            app_.start(QStringLiteral("nohup"), {binary, QStringLiteral("--uitesting")});
        } else {
            app_.start(binary, {QStringLiteral("--uitesting")});
        }
        ASSERT_TRUE(app_.waitForStarted(10000));
    }

    void TearDown() override {
        if (app_.state() != QProcess::NotRunning) {
            app_.kill();
            app_.waitForFinished(10000);
        }
    }

    // Whether the run has printed `line` on its standard output so far.
    bool printed(const char* line) {
        output_ += app_.readAllStandardOutput();
        return output_.contains(line);
    }

    QStringList visibleWindows() const {
        const QString found =
            xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                     QString::number(app_.processId()), QStringLiteral("--name"), QStringLiteral("Brindle VPN")});
        return found.isEmpty() ? QStringList() : found.split(QLatin1Char('\n'));
    }

    // Clicks the orb, waits for the preview's server and tunnel, and opens the quit question, which
    // only comes while a connection is active.
    void connectAndAskToQuit() {
        QStringList windows;
        ASSERT_TRUE(test::spinEventsUntil([&] { return (windows = visibleWindows()).size() == 1; }))
            << app_.readAllStandardError().toStdString();
        const QString window = windows.first();
        // The private folder is there while the run lasts.
        ASSERT_FALSE(contents(QDir(root_.path()).filePath(QStringLiteral("tmp"))).isEmpty());
        // A moment for the launch's first status check, then the orb: the centre of the detail pane
        // to the right of the 280-pixel sidebar, at its fixed height.
        QThread::msleep(1000);
        const QString geometry = xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
        int width = 0;
        for (const QString& line : geometry.split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("WIDTH="))) width = line.mid(6).toInt();
        }
        ASSERT_GT(width, 280) << geometry.toStdString();
        // The pointer enters the window first, as a user's does: a window that appeared under a
        // pointer that never moved takes no click.
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("10"),
                 QStringLiteral("300")});
        QThread::msleep(200);
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window,
                 QString::number(280 + (width - 280) / 2), QStringLiteral("322"), QStringLiteral("click"),
                 QStringLiteral("1")});
        // The preview's server is ready after 1.5 s, then its tunnel comes up; the run says so.
        ASSERT_TRUE(test::spinEventsUntil([&] { return printed("VPN_STARTUP_CONNECTED"); }))
            << "the orb did not connect: " << output_.toStdString();
        ASSERT_EQ(app_.state(), QProcess::Running);
        // The keyboard focus to the window (there is no window manager to give it), then Ctrl+Q.
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+q")});
        ASSERT_TRUE(test::spinEventsUntil([&] { return visibleWindows().size() == 2; })) << "no quit question";
    }

    // Connects and leaves the quit question ("Cancel"): the connection stays, nothing is on screen.
    void connectAndStay() {
        connectAndAskToQuit();
        if (HasFatalFailure()) return;
        xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
        ASSERT_TRUE(test::spinEventsUntil([&] { return visibleWindows().size() == 1; }));
    }

    // Waits for the end and returns how long it took, in seconds (or a large number).
    double secondsToEnd(int limitSeconds) {
        QElapsedTimer timer;
        timer.start();
        if (!app_.waitForFinished(limitSeconds * 1000)) return 1e9;
        return static_cast<double>(timer.elapsed()) / 1000;
    }

    void expectEndedCleanly() {
        EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit) << "ended by signal " << app_.exitCode();
        EXPECT_EQ(app_.exitCode(), 0);
        expectWatchedFoldersEmpty(QDir(root_.path()));
    }

    QTemporaryDir root_;
    QProcess app_;
    QByteArray output_;
    // Started by nohup, with SIGHUP ignored.
    bool underNohup_ = false;
};

// A session manager's SIGTERM at logout: no question holds it up; the application disconnects and
// ends within 5 s, its private folder and instance socket gone.
TEST_F(PreviewQuitTest, ASigtermEndsAConnectedPreviewWithinFiveSeconds) {
    connectAndAskToQuit();
    if (HasFatalFailure()) return;
    // The user leaves the question ("Cancel"): the connection stays, nothing is on screen.
    xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    ASSERT_TRUE(test::spinEventsUntil([&] { return visibleWindows().size() == 1; }));

    app_.terminate();
    EXPECT_LT(secondsToEnd(30), 5.0);
    expectEndedCleanly();
}

// "Disconnect & Quit" (the question's default button) disconnects and then ends the application.
TEST_F(PreviewQuitTest, DisconnectAndQuitEndsAConnectedPreview) {
    connectAndAskToQuit();
    if (HasFatalFailure()) return;
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    EXPECT_LT(secondsToEnd(30), 15.0) << "still running; windows: " << visibleWindows().size();
    expectEndedCleanly();
}

class PreviewUnderNohupTest : public PreviewQuitTest {
protected:
    PreviewUnderNohupTest() { underNohup_ = true; }
};

// A run started by nohup was asked to outlive its terminal: a SIGHUP leaves it running, and a
// SIGTERM still ends it cleanly.
TEST_F(PreviewUnderNohupTest, ASighupLeavesItRunningAndASigtermEndsIt) {
    ASSERT_TRUE(test::spinEventsUntil([&] { return visibleWindows().size() == 1; }))
        << app_.readAllStandardError().toStdString();
    QThread::msleep(1000);
    ASSERT_EQ(::kill(static_cast<pid_t>(app_.processId()), SIGHUP), 0) << std::strerror(errno);
    EXPECT_FALSE(app_.waitForFinished(2000)) << "ended by the SIGHUP, status " << app_.exitCode();
    ASSERT_EQ(app_.state(), QProcess::Running);
    EXPECT_EQ(visibleWindows().size(), 1);

    app_.terminate();
    EXPECT_LT(secondsToEnd(30), 5.0);
    expectEndedCleanly();
}

// Signals sent one after the other, `gapMs` apart (0: at once), to a preview connected or not;
// with `untilTheEnd`, the last one again every `gapMs` until the process has ended.
struct SignalBurst {
    const char* name;
    bool connected;
    std::vector<int> sent;
    int gapMs;
    bool untilTheEnd = false;
};

void PrintTo(const SignalBurst& burst, std::ostream* out) {
    *out << burst.name;
}

class PreviewSignalBurstTest : public PreviewQuitTest, public ::testing::WithParamInterface<SignalBurst> {};

// Ctrl+C twice, or a session manager's SIGTERM followed by more: the later signals cut short
// whatever is left and never end the process by the default action, also when they come while it
// tears down: it ends within 5 s with status 0, its private folder and instance socket gone.
TEST_P(PreviewSignalBurstTest, EndsCleanly) {
    const SignalBurst& burst = GetParam();
    if (burst.connected) {
        connectAndStay();
        if (HasFatalFailure()) return;
    } else {
        ASSERT_TRUE(test::spinEventsUntil([&] { return visibleWindows().size() == 1; }))
            << app_.readAllStandardError().toStdString();
        // A moment for the launch to settle: the first signal then starts the quit at once.
        QThread::msleep(1000);
    }

    // A process that ended between two signals may be gone already: that is no fault.
    const pid_t pid = static_cast<pid_t>(app_.processId());
    const auto send = [&](int signal, bool first) { return ::kill(pid, signal) == 0 || (!first && errno == ESRCH); };
    QElapsedTimer timer;
    timer.start();
    for (std::size_t i = 0; i < burst.sent.size(); ++i) {
        if (i > 0 && burst.gapMs > 0) QThread::msleep(static_cast<unsigned long>(burst.gapMs));
        ASSERT_TRUE(send(burst.sent[i], i == 0)) << std::strerror(errno);
    }
    if (burst.untilTheEnd) {
        while (!app_.waitForFinished(burst.gapMs) && timer.elapsed() < 10000) {
            ASSERT_TRUE(send(burst.sent.back(), false)) << std::strerror(errno);
        }
    }
    ASSERT_TRUE(app_.state() == QProcess::NotRunning || app_.waitForFinished(30000)) << "still running";
    EXPECT_LT(timer.elapsed(), 5000);
    expectEndedCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, PreviewSignalBurstTest,
    ::testing::Values(SignalBurst{"TwoSigintsFiftyMsApart", false, {SIGINT, SIGINT}, 50},
                      SignalBurst{"TwoSigtermsAtOnce", false, {SIGTERM, SIGTERM}, 0},
                      SignalBurst{"SigintsEveryFiveMsUntilTheEnd", false, {SIGINT}, 5, true},
                      SignalBurst{"ConnectedTwoSigtermsFiftyMsApart", true, {SIGTERM, SIGTERM}, 50},
                      SignalBurst{"ConnectedSigintAndSigtermAtOnce", true, {SIGINT, SIGTERM}, 0},
                      SignalBurst{"ConnectedSigtermsEveryFiveMsUntilTheEnd", true, {SIGTERM}, 5, true},
                      // A session's end: logind has SIGTERM and then SIGHUP sent to its processes.
                      SignalBurst{"SigtermAndSighupAtOnce", false, {SIGTERM, SIGHUP}, 0},
                      SignalBurst{"SigtermAndSighupFiftyMsApart", false, {SIGTERM, SIGHUP}, 50},
                      SignalBurst{"ConnectedSigtermAndSighupAtOnce", true, {SIGTERM, SIGHUP}, 0},
                      SignalBurst{"ConnectedSigtermAndSighupFiftyMsApart", true, {SIGTERM, SIGHUP}, 50},
                      // The terminal that started the run closed.
                      SignalBurst{"Sighup", false, {SIGHUP}, 0}, SignalBurst{"ConnectedSighup", true, {SIGHUP}, 0}),
    [](const ::testing::TestParamInfo<SignalBurst>& param) { return std::string(param.param.name); });

// Whether the process has a handler for `signal` (its kernel status lists the caught signals).
bool catches(pid_t pid, int signal) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return ((line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1) != 0;
    }
    return false;
}

// A signal early in the launch, `delayMs` after the process started or after its private folder
// appeared (from then on the quit has something to remove); with `untilTheEnd`, again every 5 ms
// until the process has ended.
struct EarlySignal {
    const char* name;
    int signal;
    bool fromTheFolder;
    int delayMs;
    bool untilTheEnd = false;
};

void PrintTo(const EarlySignal& early, std::ostream* out) {
    *out << early.name;
}

class PreviewEarlySignalTest : public PreviewQuitTest, public ::testing::WithParamInterface<EarlySignal> {};

// Ctrl+C, a SIGTERM or a SIGHUP while the launch is under way, before the event loop runs: the run
// ends within 5 s with status 0 and nothing left (at once, or by its quit once the loop runs).
// Only while the process is still being loaded (before the application's own code runs and can
// catch anything) may a signal take its default action: nothing has been made then.
TEST_P(PreviewEarlySignalTest, EndsCleanly) {
    const EarlySignal& early = GetParam();
    QElapsedTimer since;
    since.start();
    if (early.fromTheFolder) {
        const QString tmp = QDir(root_.path()).filePath(QStringLiteral("tmp"));
        while (contents(tmp).isEmpty()) {
            ASSERT_EQ(app_.state(), QProcess::Running);
            ASSERT_LT(since.elapsed(), 30000) << "no private folder";
            QThread::usleep(500);
        }
        since.restart();
    }
    if (early.delayMs > since.elapsed()) QThread::msleep(static_cast<unsigned long>(early.delayMs - since.elapsed()));

    const pid_t pid = static_cast<pid_t>(app_.processId());
    const bool caught = catches(pid, early.signal);
    ASSERT_EQ(::kill(pid, early.signal), 0) << std::strerror(errno);
    QElapsedTimer timer;
    timer.start();
    if (early.untilTheEnd) {
        while (!app_.waitForFinished(5) && timer.elapsed() < 10000) {
            ASSERT_TRUE(::kill(pid, early.signal) == 0 || errno == ESRCH) << std::strerror(errno);
        }
    }
    ASSERT_TRUE(app_.state() == QProcess::NotRunning || app_.waitForFinished(30000)) << "still running";
    EXPECT_LT(timer.elapsed(), 5000);
    if (!caught && app_.exitStatus() == QProcess::CrashExit && app_.exitCode() == early.signal) {
        // Ended by the default action before it could catch the signal: it must have made nothing.
        expectWatchedFoldersEmpty(QDir(root_.path()));
        return;
    }
    expectEndedCleanly();
}

INSTANTIATE_TEST_SUITE_P(Moments, PreviewEarlySignalTest,
                         ::testing::Values(EarlySignal{"SigtermAtTheStart", SIGTERM, false, 0},
                                           EarlySignal{"SigintTwentyMsAfterTheStart", SIGINT, false, 20},
                                           EarlySignal{"SigtermFiftyMsAfterTheStart", SIGTERM, false, 50},
                                           EarlySignal{"SighupHundredMsAfterTheStart", SIGHUP, false, 100},
                                           EarlySignal{"SigtermTwoHundredMsAfterTheStart", SIGTERM, false, 200},
                                           EarlySignal{"SigintFourHundredMsAfterTheStart", SIGINT, false, 400},
                                           EarlySignal{"SigtermAsTheFolderAppears", SIGTERM, true, 0},
                                           EarlySignal{"SigintTenMsAfterTheFolder", SIGINT, true, 10},
                                           EarlySignal{"SighupThirtyMsAfterTheFolder", SIGHUP, true, 30},
                                           EarlySignal{"SigtermSixtyMsAfterTheFolder", SIGTERM, true, 60},
                                           EarlySignal{"SigintHundredMsAfterTheFolder", SIGINT, true, 100},
                                           EarlySignal{"SigtermTwoHundredMsAfterTheFolder", SIGTERM, true, 200},
                                           EarlySignal{"SighupFourHundredMsAfterTheFolder", SIGHUP, true, 400},
                                           EarlySignal{"SigtermsEveryFiveMsFromTheFolder", SIGTERM, true, 0, true},
                                           EarlySignal{"SighupsEveryFiveMsFromTheFolder", SIGHUP, true, 0, true}),
                         [](const ::testing::TestParamInfo<EarlySignal>& param) {
                             return std::string(param.param.name);
                         });

// An X display nothing answers on: a number whose socket (in the file system or the abstract
// namespace) no server holds.
QString unreachableDisplay() {
    QFile sockets(QStringLiteral("/proc/net/unix"));
    const QByteArray held = sockets.open(QIODevice::ReadOnly) ? sockets.readAll() : QByteArray();
    for (int number = 4000; number < 4100; ++number) {
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
        if (!QFile::exists(socket) && !held.contains((socket + QLatin1Char('\n')).toUtf8())) {
            return QStringLiteral(":%1").arg(number);
        }
    }
    return {};
}

// A launch whose display cannot be reached: the variables changed (a null value removes one), the
// arguments after the binary's, and the end of its one line on stderr. "{x}" stands for the
// unreachable X display.
struct NoDisplay {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;
    std::vector<const char*> arguments;
    const char* problem;
};

void PrintTo(const NoDisplay& launch, std::ostream* out) {
    *out << launch.name;
}

class NoDisplayTest : public ::testing::TestWithParam<NoDisplay> {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        display_ = unreachableDisplay();
        ASSERT_FALSE(display_.isEmpty()) << "every X display number tried is taken";
        ASSERT_NO_FATAL_FAILURE(makeRunEnvironment(QDir(root_.path()), environment_));
    }

    QString withDisplay(const char* text) const {
        return QString::fromUtf8(text).replace(QStringLiteral("{x}"), display_);
    }

    void TearDown() override {
        if (app_.state() != QProcess::NotRunning) {
            app_.kill();
            app_.waitForFinished(10000);
        }
    }

    QTemporaryDir root_;
    QString display_;
    QProcessEnvironment environment_;
    QProcess app_;
};

// Qt's platform plugin would abort the launch as it made the application object, with the preview's
// private folder already made: the launch ends before that instead, with status 1, one line naming
// each display it tried, and nothing left in any folder (the private folder was never made).
TEST_P(NoDisplayTest, EndsWithOneLineAndLeavesNothing) {
    const NoDisplay& launch = GetParam();
    for (const auto& [variable, value] : launch.variables) {
        if (value) {
            environment_.insert(QString::fromLatin1(variable), withDisplay(value));
        } else {
            environment_.remove(QString::fromLatin1(variable));
        }
    }
    QStringList arguments;
    for (const char* argument : launch.arguments) arguments << withDisplay(argument);
    app_.setProcessEnvironment(environment_);
    app_.start(brindlevpnBinary(), arguments);
    ASSERT_TRUE(app_.waitForFinished(30000)) << "still running";

    EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit) << "ended by signal " << app_.exitCode();
    EXPECT_EQ(app_.exitCode(), 1);
    EXPECT_EQ(QString::fromUtf8(app_.readAllStandardError()).toStdString(),
              (QStringLiteral("brindlevpn: no display to show the window on: ") + withDisplay(launch.problem) +
               QLatin1Char('\n'))
                  .toStdString());
    expectWatchedFoldersEmpty(QDir(root_.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Launches, NoDisplayTest,
    ::testing::Values(
        NoDisplay{"PreviewOnXcb",
                  {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", "{x}"}},
                  {"--uitesting"},
                  "the X display \"{x}\" given in DISPLAY cannot be reached"},
        // Qt's own choice of platform (over ssh, from a text console).
        NoDisplay{"PreviewOnTheDefaultPlatform",
                  {{"QT_QPA_PLATFORM", nullptr}, {"DISPLAY", "{x}"}},
                  {"--uitesting"},
                  "the X display \"{x}\" given in DISPLAY cannot be reached"},
        // Without a session's runtime folder Qt would make one below TMPDIR for the instance socket.
        NoDisplay{"PreviewWithoutRuntimeFolder",
                  {{"QT_QPA_PLATFORM", nullptr}, {"XDG_RUNTIME_DIR", nullptr}, {"DISPLAY", "{x}"}},
                  {"--uitesting"},
                  "the X display \"{x}\" given in DISPLAY cannot be reached"},
        NoDisplay{"PreviewWithoutDisplay",
                  {{"QT_QPA_PLATFORM", nullptr}, {"DISPLAY", nullptr}},
                  {"--uitesting"},
                  "no X display is given in DISPLAY"},
        // A Wayland display announced: Qt tries it first, then X.
        NoDisplay{"PreviewWithWaylandAndX",
                  {{"QT_QPA_PLATFORM", nullptr}, {"WAYLAND_DISPLAY", "wayland-none"}, {"DISPLAY", "{x}"}},
                  {"--uitesting"},
                  "the Wayland display \"wayland-none\" given in WAYLAND_DISPLAY cannot be reached; the X display "
                  "\"{x}\" given in DISPLAY cannot be reached"},
        // The X display given on the command line wins over the test's reachable DISPLAY.
        NoDisplay{"PreviewWithTheDisplayOption",
                  {{"QT_QPA_PLATFORM", "xcb"}},
                  {"--uitesting", "-display", "{x}"},
                  "the X display \"{x}\" given by -display cannot be reached"},
        NoDisplay{"NormalLaunch",
                  {{"QT_QPA_PLATFORM", nullptr}, {"DISPLAY", "{x}"}},
                  {},
                  "the X display \"{x}\" given in DISPLAY cannot be reached"}),
    [](const ::testing::TestParamInfo<NoDisplay>& param) { return std::string(param.param.name); });

// A platform that shows nothing on a display (offscreen) needs none: the preview starts with an
// unreachable DISPLAY, makes its private folder, and a SIGTERM ends it cleanly.
TEST_F(NoDisplayTest, AnOffscreenPreviewNeedsNoDisplay) {
    environment_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment_.insert(QStringLiteral("DISPLAY"), display_);
    app_.setProcessEnvironment(environment_);
    app_.start(brindlevpnBinary(), {QStringLiteral("--uitesting")});
    ASSERT_TRUE(app_.waitForStarted(10000));
    const QString tmp = QDir(root_.path()).filePath(QStringLiteral("tmp"));
    QElapsedTimer since;
    since.start();
    while (contents(tmp).isEmpty()) {
        ASSERT_EQ(app_.state(), QProcess::Running) << app_.readAllStandardError().toStdString();
        ASSERT_LT(since.elapsed(), 30000) << "no private folder";
        QThread::msleep(5);
    }
    app_.terminate();
    ASSERT_TRUE(app_.waitForFinished(30000)) << "still running";
    EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit) << "ended by signal " << app_.exitCode();
    EXPECT_EQ(app_.exitCode(), 0) << app_.readAllStandardError().toStdString();
    expectWatchedFoldersEmpty(QDir(root_.path()));
}

// A platform Qt cannot start at all (here one that does not exist; likewise a Wayland display
// whose platform plugin is not installed) ends the process with Qt's fatal error as the
// application object is made: the preview's private folder goes first.
TEST_F(NoDisplayTest, APlatformQtCannotStartLeavesNothing) {
    environment_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("none-such"));
    app_.setProcessEnvironment(environment_);
    // No core file of the abort.
    app_.setChildProcessModifier([] {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    });
    app_.start(brindlevpnBinary(), {QStringLiteral("--uitesting")});
    ASSERT_TRUE(app_.waitForFinished(30000)) << "still running";
    EXPECT_EQ(app_.exitStatus(), QProcess::CrashExit) << "status " << app_.exitCode();
    EXPECT_EQ(app_.exitCode(), SIGABRT);
    EXPECT_TRUE(app_.readAllStandardError().contains("none-such"));
    expectWatchedFoldersEmpty(QDir(root_.path()));
}

}  // namespace
}  // namespace kelvo
