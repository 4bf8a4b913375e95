// One running application per user: a second launch hands its links to the first.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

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
    MacSingleInstance preview(QDir(dir.path()).filePath(QFileInfo(MacSingleInstance::defaultName(true)).fileName()));
    ASSERT_TRUE(preview.listen());
    QObject::connect(&preview, &MacSingleInstance::linksReceived, [&](const QStringList& l) { received << l; });
    second.start(binary, {"--uitesting", "brindlevpn://pair?payload=a", "brindlevpn://install?v=1"});
    ASSERT_TRUE(test::spinUntil([&] { return second.state() == QProcess::NotRunning; }, 20));
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0], (QStringList{"brindlevpn://pair?payload=a", "brindlevpn://install?v=1"}));
}

// Both launches are the real application: the second one ends at once and the first one takes its
// links (it logs their number, never their text) and keeps running.
TEST(MacSingleInstance, TwoLaunchesOfTheApplicationMakeOneRunningInstance) {
    QTemporaryDir dir;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", dir.path());
    const QString binary = qEnvironmentVariable("KELVO_BINARY_DIR") + "/KelvoMac/brindlevpn";
    const QString socket = QDir(dir.path()).filePath(QFileInfo(MacSingleInstance::defaultName(true)).fileName());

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
    first.kill();
    first.waitForFinished(10000);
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
