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
