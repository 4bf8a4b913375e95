// One running application per user: a second launch hands its links to the first.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstring>

#include "KelvoMac/shell/MacSingleInstance.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

TEST(MacSingleInstance, ASecondLaunchHandsItsLinksToTheRunningOne) {
    QTemporaryDir dir;
    QList<QStringList> received;
    // The second launch blocks while it sends, so it runs in a process of its own here: the
    // application binary itself.
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", dir.path());
    second.setProcessEnvironment(environment);
    const QString binary = qEnvironmentVariable("KELVO_BINARY_DIR") + "/KelvoMac/brindlevpn";
    // The running instance of a preview run is found under the preview name.
    MacSingleInstance preview(QDir(dir.path()).filePath(MacSingleInstance::fileName(true)));
    ASSERT_TRUE(preview.listen());
    QObject::connect(&preview, &MacSingleInstance::linksReceived, [&](const QStringList& l) { received << l; });
    second.start(binary, {"--uitesting", "brindlevpn://pair?payload=a", "brindlevpn://install?v=1"});
    ASSERT_TRUE(test::spinUntil([&] { return second.state() == QProcess::NotRunning; }, 20));
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0], (QStringList{"brindlevpn://pair?payload=a", "brindlevpn://install?v=1"}));
}

// The environment of a launch of the real application, with its runtime folder in `dir`: given
// as XDG_RUNTIME_DIR, or (as in su, sudo and ssh sessions) made by Qt below TMPDIR.
QProcessEnvironment launchEnvironment(const QString& dir, bool xdgRuntimeDir) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.remove("XDG_RUNTIME_DIR");
    if (xdgRuntimeDir) {
        environment.insert("XDG_RUNTIME_DIR", dir);
    } else {
        environment.insert("TMPDIR", dir);
    }
    return environment;
}

QString userName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// Both launches are the real application: the second one ends at once and the first one takes its
// links (it logs their number, never their text) and keeps running.
TEST(MacSingleInstance, TwoLaunchesOfTheApplicationMakeOneRunningInstance) {
    const QString binary = qEnvironmentVariable("KELVO_BINARY_DIR") + "/KelvoMac/brindlevpn";
    for (const bool xdgRuntimeDir : {true, false}) {
        SCOPED_TRACE(xdgRuntimeDir ? "XDG_RUNTIME_DIR" : "no XDG_RUNTIME_DIR");
        QTemporaryDir dir;
        const QProcessEnvironment environment = launchEnvironment(dir.path(), xdgRuntimeDir);
        const QString folder = xdgRuntimeDir ? dir.path() : dir.filePath("runtime-" + userName());
        const QString socket = QDir(folder).filePath(MacSingleInstance::fileName(true));

        QProcess first;
        first.setProcessEnvironment(environment);
        first.start(binary, {"--uitesting"});
        ASSERT_TRUE(first.waitForStarted(10000));
        ASSERT_TRUE(test::spinUntil([&] { return QFileInfo::exists(socket); }, 30)) << "the first launch listens";

        QProcess second;
        second.setProcessEnvironment(environment);
        second.start(binary, {"--uitesting", "brindlevpn://install?v=1", "brindlevpn://pair?payload=secret-part"});
        ASSERT_TRUE(test::spinUntil([&] { return second.state() == QProcess::NotRunning; }, 30));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);

        QByteArray log;
        const bool delivered = test::spinUntil(
            [&] {
                log += first.readAllStandardError();
                return log.contains("links delivered: 2, queued: 2");
            },
            30);
        EXPECT_TRUE(delivered) << log.toStdString();
        EXPECT_FALSE(log.contains("secret-part")) << "links are not logged";
        EXPECT_EQ(first.state(), QProcess::Running);
        // Ended as from its terminal: the preview run quits and removes its temporary folder.
        first.terminate();
        EXPECT_TRUE(first.waitForFinished(30000));
        EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    }
}

// Another local user, in a process of its own: listens on a Unix socket at `path` and reports
// through a pipe what one connection to it delivered.
class ForeignListener {
public:
    static constexpr uid_t kUid = 64201;

    explicit ForeignListener(const QString& path) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(report_) != 0) return;
        const QByteArray file = QFile::encodeName(path);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(report_[0]);
            ::alarm(60);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kUid) != 0 || ::setuid(kUid) != 0) ::_exit(2);
            const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, file.constData(), sizeof address.sun_path - 1);
            if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 4) != 0)
                ::_exit(3);
            ::chmod(file.constData(), 0777);
            if (::write(ready[1], "r", 1) != 1) ::_exit(4);
            const int connection = ::accept(server, nullptr, nullptr);
            char buffer[4096];
            for (ssize_t n; connection >= 0 && (n = ::read(connection, buffer, sizeof buffer)) > 0;) {
                if (::write(report_[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(5);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(report_[1]);
        char byte = 0;
        listening_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~ForeignListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (report_[0] >= 0) ::close(report_[0]);
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool listening() const { return listening_; }

    // Everything it received, once it has ended or been ended.
    QByteArray received() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        QByteArray all;
        char buffer[4096];
        for (ssize_t n; (n = ::read(report_[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
        return all;
    }

    // Waits until it has read its one connection to the end.
    bool finished(int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            QThread::msleep(100);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int report_[2] = {-1, -1};
    bool listening_ = false;
};

// A folder every user may write to, as the shared temporary folder is.
void shareFolder(const QTemporaryDir& dir) {
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
}

TEST(MacSingleInstance, LinksGoOnlyToAListenerOfThisUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    QTemporaryDir dir;
    shareFolder(dir);
    const QString name = dir.filePath("instance");
    ForeignListener other(name);
    ASSERT_TRUE(other.listening());
    MacSingleInstance instance(name);
    EXPECT_FALSE(instance.handOff({"brindlevpn://pair?payload=secret-part"}));
    EXPECT_TRUE(other.finished(10)) << "the connection was not closed";
    EXPECT_EQ(other.received(), QByteArray());
}

// Without XDG_RUNTIME_DIR the runtime folder lies below the shared temporary folder, where another
// user may have made it first and listen where the application would look next: the launch then
// runs on its own, and its links stay with it.
TEST(MacSingleInstance, AnotherUserCannotCaptureALaunchWithoutARuntimeFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    QTemporaryDir dir;
    shareFolder(dir);
    const QByteArray taken = QFile::encodeName(dir.filePath("runtime-" + userName()));
    ASSERT_EQ(::mkdir(taken.constData(), 0700), 0);
    ASSERT_EQ(::chown(taken.constData(), ForeignListener::kUid, ForeignListener::kUid), 0);
    ForeignListener other(dir.filePath(MacSingleInstance::fileName(true)));
    ASSERT_TRUE(other.listening());

    QProcess launch;
    launch.setProcessEnvironment(launchEnvironment(dir.path(), false));
    launch.start(qEnvironmentVariable("KELVO_BINARY_DIR") + "/KelvoMac/brindlevpn",
                 {"--uitesting", "brindlevpn://pair?payload=secret-part"});
    ASSERT_TRUE(launch.waitForStarted(10000));
    QByteArray log;
    const bool ownLinks = test::spinUntil(
        [&] {
            log += launch.readAllStandardError();
            return log.contains("links delivered: 1, queued: 1") || launch.state() == QProcess::NotRunning;
        },
        30);
    EXPECT_TRUE(ownLinks && launch.state() == QProcess::Running) << log.toStdString();
    EXPECT_TRUE(log.contains("this launch runs on its own")) << log.toStdString();
    launch.kill();
    launch.waitForFinished(10000);
    EXPECT_EQ(other.received(), QByteArray());
}

TEST(MacSingleInstance, AStaleSocketIsReplacedAndLinesStayLines) {
    QTemporaryDir dir;
    const QString name = dir.filePath("instance");
    {
        // A crashed instance leaves its socket file behind.
        QFile leftOver(name);
        ASSERT_TRUE(leftOver.open(QIODevice::WriteOnly));
    }
    MacSingleInstance instance(name);
    ASSERT_TRUE(instance.listen());
    EXPECT_EQ(MacSingleInstance::linksFromArguments({"brindlevpn", "--uitesting", "brindlevpn://x", "-v"}),
              QStringList{"brindlevpn://x"});
}

}  // namespace
}  // namespace kelvo
