// A preview run, in each of its modes, stores nothing in the user's folders or the machine's
// shared one: the application binary runs a while in a process of its own with its home, the
// desktop's folders, the temporary directory and the shared container each pointing at an empty
// folder, is ended from its terminal, and leaves every one of them empty; nor does it ask the
// desktop's keychain.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "tests/KelvoMac/shell/ShellTestApp.h"

namespace kelvo {
namespace {

struct PreviewMode {
    const char* name;
    QStringList arguments;
};

// The folders a run may not write into, each with the variable that names it.
const std::pair<const char*, const char*> kWatched[] = {
    {"HOME", "home"},
    {"XDG_CONFIG_HOME", "config"},
    {"XDG_DATA_HOME", "data"},
    {"XDG_CACHE_HOME", "cache"},
    {"XDG_STATE_HOME", "state"},
    {"XDG_RUNTIME_DIR", "runtime"},
    {"TMPDIR", "tmp"},
    {"KELVO_APP_GROUP_CONTAINER", "group"},
};

// Every entry below `folder`, hidden ones included, as paths relative to `root`.
QStringList contents(const QDir& root, const QString& folder) {
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) found << root.relativeFilePath(it.next());
    return found;
}

// The runs meet a session bus of the test's own, as a desktop session gives one: without it the
// bus library would start a session of its own from the run, with its files in the run's home and
// runtime folder, and the services the bus starts keep the test's folders, not the run's.
class PreviewStorageTest : public ::testing::TestWithParam<PreviewMode> {
protected:
    static void SetUpTestSuite() {
        // A session bus that starts no services: a call to the Secret Service fails, and the
        // application logs it.
        config_ = new QTemporaryDir;
        QFile file(config_->filePath(QStringLiteral("session.conf")));
        if (file.open(QIODevice::WriteOnly))
            file.write("<busconfig><type>session</type><listen>unix:tmpdir=" + QFile::encodeName(config_->path()) +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                       "<allow own=\"*\"/></policy></busconfig>\n");
        file.close();
        bus_ = new QProcess;
        bus_->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + file.fileName(),
                                                    QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (bus_->waitForStarted(10000) && bus_->waitForReadyRead(10000))
            address_ = QString::fromUtf8(bus_->readLine()).trimmed();
    }
    static void TearDownTestSuite() {
        bus_->terminate();
        bus_->waitForFinished(10000);
        delete bus_;
        bus_ = nullptr;
        delete config_;
        config_ = nullptr;
    }
    static inline QTemporaryDir* config_ = nullptr;
    static inline QProcess* bus_ = nullptr;
    static inline QString address_;
};

TEST_P(PreviewStorageTest, ARunWritesNothingIntoTheWatchedFolders) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QDir base(root.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    ASSERT_FALSE(address_.isEmpty()) << "no session bus";
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    for (const auto& [variable, name] : kWatched) {
        ASSERT_TRUE(base.mkdir(QString::fromLatin1(name)));
        environment.insert(QString::fromLatin1(variable), base.filePath(QString::fromLatin1(name)));
    }
    QFile::setPermissions(base.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcess app;
    app.setProcessEnvironment(environment);
    app.start(qEnvironmentVariable("KELVO_BINARY_DIR") + QStringLiteral("/KelvoMac/brindlevpn"),
              QStringList{QStringLiteral("--uitesting")} + GetParam().arguments);
    ASSERT_TRUE(app.waitForStarted(10000));
    // A while: the launch, its activation and status checks, the first paints.
    EXPECT_FALSE(test::spinEventsUntil([&] { return app.state() == QProcess::NotRunning; }, 6));

    app.terminate();  // SIGTERM, as Ctrl+C in the terminal would end it
    ASSERT_TRUE(app.waitForFinished(30000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    // Secrets stay in memory: the run never asks the desktop's keychain.
    const QByteArray log = app.readAllStandardError();
    EXPECT_FALSE(log.contains("[Keychain]")) << log.toStdString();
    for (const auto& [variable, name] : kWatched) {
        const QStringList found = contents(base, base.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(found.isEmpty()) << variable << ": " << found.join(QStringLiteral(", ")).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PreviewStorageTest,
                         ::testing::Values(PreviewMode{"plain", {}},
                                           PreviewMode{"paired", {QStringLiteral("--paired-preview")}},
                                           PreviewMode{"pairing", {QStringLiteral("--pairing-preview")}},
                                           PreviewMode{"unpaired", {QStringLiteral("--unpaired-preview")}}),
                         [](const ::testing::TestParamInfo<PreviewMode>& mode) {
                             return std::string(mode.param.name);
                         });

}  // namespace
}  // namespace kelvo
