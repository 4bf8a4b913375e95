// The self-updater: the build's configuration check, the start rules of the wrapper, and the
// updater against the fake update server over https (through the CONNECT proxy, trusting the test
// CA): a verified download, no update, and offers or feeds that must be refused.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <chrono>

#include "KelvoMac/shell/updater/AppcastUpdater.h"
#include "KelvoMac/shell/updater/MacUpdater.h"
#include "KelvoMac/shell/updater/UpdateCheckAlert.h"
#include "KelvoMac/shell/updater/UpdaterConfiguration.h"
#include "Platform/app/HttpClient.h"
#include "Platform/app/NetworkAccess.h"
#include "Platform/app/UserDefaults.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Errors.h"
#include "tests/KelvoMac/shell/ShellTestApp.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/FakeUpdateFeed.h"
#include "tests/fakes/TestNetwork.h"
#include "tests/fakes/TestPki.h"

namespace kelvo {
namespace {

using Info = std::map<std::string, std::string>;
// Builds a Release from the four fields most tests set; the remaining fields keep their defaults,
// which the bad-offer table below overrides.
fakes::FakeUpdateFeed::Release release(QString version, QString build, QByteArray package, QString fileName) {
    fakes::FakeUpdateFeed::Release r;
    r.version = std::move(version);
    r.build = std::move(build);
    r.package = std::move(package);
    r.fileName = std::move(fileName);
    return r;
}

// A 32-byte value in base64, the length the configuration accepts; the table's 31- and 33-byte
// keys are refused.
const std::string kKey = std::string(QByteArray(32, '\x11').toBase64().constData());

// A configuration checkUpdaterConfiguration accepts; each table row changes or removes one key of
// it, so a failing row points at one rule.
Info releaseInfo() {
    return {{kUpdateChannelKey, "production"},
            {kBundleIdentifierKey, kReleaseBundleIdentifier},
            {kUpdateFeedURLKey, "https://updates.brindlevpn.org/linux/appcast.xml"},
            {kUpdatePublicKeyKey, kKey}};
}

TEST(UpdaterConfigurationTests, OnlyAConsistentBuildIsConfigured) {
    const struct {
        const char* name;
        const char* key;
        std::optional<std::string> value;  // nullopt removes the key
        bool configured;
    } rows[] = {
        {"a release build", kUpdateChannelKey, "production", true},
        {"an unknown channel", kUpdateChannelKey, "nightly", false},
        {"no channel", kUpdateChannelKey, std::nullopt, false},
        {"a beta channel with the release identifier", kUpdateChannelKey, "beta", false},
        {"another identifier", kBundleIdentifierKey, "org.example.other", false},
        {"plain http", kUpdateFeedURLKey, "http://updates.brindlevpn.org/linux/appcast.xml", false},
        {"an upper-case scheme", kUpdateFeedURLKey, "HTTPS://updates.brindlevpn.org/linux/appcast.xml", false},
        {"a query", kUpdateFeedURLKey, "https://updates.brindlevpn.org/linux/appcast.xml?x=1", false},
        {"an empty query", kUpdateFeedURLKey, "https://updates.brindlevpn.org/linux/appcast.xml?", false},
        {"a fragment", kUpdateFeedURLKey, "https://updates.brindlevpn.org/linux/appcast.xml#top", false},
        {"a user name", kUpdateFeedURLKey, "https://me@updates.brindlevpn.org/linux/appcast.xml", false},
        {"a trailing slash", kUpdateFeedURLKey, "https://updates.brindlevpn.org/linux/appcast.xml/", false},
        {"the beta path", kUpdateFeedURLKey, "https://updates.brindlevpn.org/linux/beta/appcast.xml", false},
        {"an escaped path", kUpdateFeedURLKey, "https://updates.brindlevpn.org/linux%2Fappcast.xml", false},
        {"no host", kUpdateFeedURLKey, "https:///linux/appcast.xml", false},
        {"an unexpanded setting", kUpdateFeedURLKey, "https://$(UPDATE_HOST)/linux/appcast.xml", false},
        {"not a URL", kUpdateFeedURLKey, "https://updates brindlevpn.org/linux/appcast.xml", false},
        {"a 31-byte key", kUpdatePublicKeyKey, std::string(QByteArray(31, 'k').toBase64().constData()), false},
        {"a 33-byte key", kUpdatePublicKeyKey, std::string(QByteArray(33, 'k').toBase64().constData()), false},
        {"a key that is not base64", kUpdatePublicKeyKey, "not*base64*at*all*****************==", false},
        {"no key", kUpdatePublicKeyKey, std::nullopt, false},
    };
    // Each row starts again from the accepted release info, so rows never affect one another.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Info info = releaseInfo();
        if (row.value)
            info[row.key] = *row.value;
        else
            info.erase(row.key);
        EXPECT_EQ(checkUpdaterConfiguration(info).has_value(), row.configured);
    }
    // The beta channel passes only when the identifier and the feed path change with it; the row
    // pairing beta with the release identifier is refused.
    Info beta = releaseInfo();
    beta[kUpdateChannelKey] = "beta";
    beta[kBundleIdentifierKey] = kBetaBundleIdentifier;
    beta[kUpdateFeedURLKey] = "https://updates.brindlevpn.org/linux/beta/appcast.xml";
    EXPECT_TRUE(checkUpdaterConfiguration(beta).has_value());
    // An empty map has none of the keys and is refused.
    EXPECT_FALSE(checkUpdaterConfiguration({}).has_value());
}

// Of six items only the first two are well formed; the others carry a length that is not a number,
// a shorter signature value, a version with a letter, and no enclosure at all, giving 4 malformed.
TEST(AppcastTests, ReadsWellFormedItemsAndCountsTheOthers) {
    // 64 bytes in base64, the signature carried by every item expected to count as well formed.
    const std::string signature = std::string(QByteArray(64, 's').toBase64().constData());
    const std::string feed = R"(<rss version="2.0" xmlns:brindle="https://brindlevpn.org/xml/appcast/1"><channel>
      <item><brindle:version>1.2.0</brindle:version><brindle:build>7</brindle:build>
        <enclosure url="https://u.example/a.deb" length="10" brindle:signature=")" +
                             signature + R"("/></item>
      <item><brindle:version>1.10</brindle:version>
        <enclosure url="https://u.example/b.deb" length="10" brindle:signature=")" +
                             signature + R"("/></item>
      <item><brindle:version>9.9.9</brindle:version><enclosure url="https://u.example/c.deb" length="x" brindle:signature=")" +
                             signature + R"("/></item>
      <item><brindle:version>9.9.9</brindle:version><enclosure url="https://u.example/d.deb" length="10" brindle:signature="c2hvcnQ="/></item>
      <item><brindle:version>9.a</brindle:version><enclosure url="https://u.example/e.deb" length="10" brindle:signature=")" +
                             signature + R"("/></item>
      <item><brindle:version>9.9.9</brindle:version></item>
    </channel></rss>)";
    const Appcast appcast = parseAppcast(feed);
    EXPECT_EQ(appcast.items.size(), 2u);
    EXPECT_EQ(appcast.malformedItems, 4);
    // Parts compare as numbers, so 1.10 wins although the string "1.2.0" sorts after "1.10".
    EXPECT_EQ(newestItem(appcast)->url, "https://u.example/b.deb");  // 1.10 is newer than 1.2.0

    // Text that is not XML, unbalanced XML and a document that is not RSS throw KelvoError, while
    // a valid feed with no items gives an empty list rather than an error.
    EXPECT_THROW(parseAppcast("not xml at all"), KelvoError);
    EXPECT_THROW(parseAppcast("<rss><channel><item></channel></rss>"), KelvoError);
    EXPECT_THROW(parseAppcast("<html></html>"), KelvoError);
    EXPECT_TRUE(parseAppcast("<rss version=\"2.0\"><channel/></rss>").items.empty());
}

TEST(AppcastTests, VersionsCompareByPartsThenBuild) {
    // parse returns an optional that the lambda dereferences, so it is only used on versions
    // expected to parse.
    const auto v = [](const char* version, const char* build = "") { return *AppcastVersion::parse(version, build); };
    EXPECT_LT(v("1.2.0"), v("1.10.0"));
    // Missing trailing parts count as zero, so 1.2 equals 1.2.0, and the build decides only
    // between equal parts.
    EXPECT_EQ(v("1.2"), v("1.2.0"));
    EXPECT_LT(v("1.2.0", "5"), v("1.2.0", "6"));
    // Parts decide before the build: 2 outranks 1.99.99 even with build 999.
    EXPECT_GT(v("2"), v("1.99.99", "999"));
    // Refused: five parts, an empty middle part, and an empty version.
    EXPECT_FALSE(AppcastVersion::parse("1.2.3.4.5", ""));
    EXPECT_FALSE(AppcastVersion::parse("1..2", ""));
    EXPECT_FALSE(AppcastVersion::parse("", ""));
}

// The wrapper's start rules, with a factory that records what it made.
class MacUpdaterTests : public ::testing::Test {
protected:
    // Each call counts in made_, so a test sees how often MacUpdater asked for a controller; with
    // failToStart the download folder is left empty, and the failed-start test expects the start
    // to fail on it.
    MacUpdater::ControllerFactory factory(bool failToStart = false) {
        return [this, failToStart](const UpdaterConfiguration& configuration) {
            ++made_;
            AppcastUpdaterSettings settings{configuration.feedURL, configuration.publicKey, "1.0.0", "1",
                                            failToStart ? QString() : dir_.path()};
            // The controller borrows this fixture's http client, scheduler and defaults, so the
            // fixture must outlive every controller it makes.
            return std::make_unique<AppcastUpdater>(std::move(settings), http_, scheduler_, defaults_);
        };
    }

    VirtualSleepScheduler scheduler_;
    // Declared after scheduler_, which this initialiser uses; reversing the two members would hand
    // it an unconstructed scheduler.
    HttpClient http_{scheduler_};
    MemoryUserDefaults defaults_;
    QTemporaryDir dir_;
    int made_ = 0;
};

// start is called twice, but made_ shows the factory ran only once.
TEST_F(MacUpdaterTests, StartsOnceForAConfiguredBuild) {
    MacUpdater updater(releaseInfo(), {}, factory());
    updater.start();
    updater.start();
    EXPECT_EQ(made_, 1);
    EXPECT_TRUE(updater.isStarted());
    EXPECT_TRUE(updater.canCheckForUpdates());
    EXPECT_TRUE(updater.automaticallyChecksForUpdates());
    EXPECT_EQ(updater.status(), "Updates are not configured for this build.");

    QSignalSpy spy(&updater, &MacUpdater::automaticallyChecksForUpdatesChanged);
    // Turning the controller's setting off reaches the wrapper's signal once and is written to the
    // defaults under kAutomaticChecksKey.
    updater.controller()->setAutomaticallyChecksForUpdates(false);  // the settings' toggle
    EXPECT_FALSE(updater.automaticallyChecksForUpdates());
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(defaults_.boolean(AppcastUpdater::kAutomaticChecksKey), false);
}

// Four rows are configured builds in runs that must not update and one is unconfigured; none may
// reach the factory, which made_ staying 0 after the loop checks.
TEST_F(MacUpdaterTests, StaysOffInTestPreviewAndCaptureRuns) {
    const struct {
        const char* name;
        MacUpdaterEnvironment environment;
        Info info;
    } rows[] = {
        {"--uitesting", {{"app", "--uitesting"}, false}, releaseInfo()},
        {"--animation-preview", {{"app", "--animation-preview"}, false}, releaseInfo()},
        {"--storefront-capture", {{"app", "--storefront-capture"}, false}, releaseInfo()},
        {"under a test harness", {{"app"}, true}, releaseInfo()},
        {"unconfigured", {{"app"}, false}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MacUpdater updater(row.info, row.environment, factory());
        updater.start();
        EXPECT_EQ(updater.controller(), nullptr);
        EXPECT_FALSE(updater.canCheckForUpdates());
        EXPECT_EQ(updater.status(), "Updates are not configured for this build.");
    }
    EXPECT_EQ(made_, 0);
}

// The controller is kept so its error can be reported, but isStarted stays false and the status
// carries the reason.
TEST_F(MacUpdaterTests, AFailedStartKeepsTheControllerAndSaysWhy) {
    MacUpdater updater(releaseInfo(), {}, factory(true));
    updater.start();
    EXPECT_NE(updater.controller(), nullptr);
    EXPECT_FALSE(updater.isStarted());
    EXPECT_EQ(updater.status(), "Updates could not start: The download folder could not be created.");
}

// The updater against the fake update server.
class AppcastUpdaterTests : public ::testing::Test {
protected:
    // Created on first use and shared by every test of the fixture; the proxy is built from the
    // PKI, so the PKI is made before it.
    static fakes::TestPki& pki() {
        static fakes::TestPki* instance =
            fakes::makeKeptPki({QStringLiteral("updates.brindlevpn.org"), QStringLiteral("mirror.example.org")});
        return *instance;
    }
    static fakes::ConnectProxy& proxy() {
        static fakes::ConnectProxy* instance = fakes::makeKeptProxy(pki());
        return *instance;
    }

    // Cached connections and open tunnels from an earlier test are dropped first, so this test's
    // requests reach its own feed. The feed runs on the scheduler's clock, and the updater
    // believes it runs 1.0.0 build 1, which the up-to-date and newer-release tests depend on.
    void SetUp() override {
        auto& routes = proxy();
        NetworkAccess::shared().clearConnectionCache();
        routes.closeTunnels();
        feed_ = std::make_unique<fakes::FakeUpdateFeed>(pki().serverConfiguration(), scheduler_.clock());
        ASSERT_TRUE(feed_->listen());
        feed_->routeThrough(routes);
        const auto key = feed_->publicKey();
        AppcastUpdaterSettings settings{feed_->feedURL().toStdString(), Bytes(key.begin(), key.end()), "1.0.0", "1",
                                        downloads_.path()};
        updater_ = std::make_unique<AppcastUpdater>(std::move(settings), http_, scheduler_, defaults_);
        // From here virtual time counts toward the first automatic check, which the scheduling
        // test expects after 60 seconds.
        updater_->startUpdater();
    }

    // A user-initiated check, run to its end; returns its status.
    QString check() {
        // The spy exists before the check starts, so a quick finish is not missed.
        QSignalSpy finished(updater_.get(), &AppcastUpdater::checkFinished);
        updater_->checkForUpdates();
        // While one check runs, another cannot be started; both sides of that are checked here.
        EXPECT_FALSE(updater_->canCheckForUpdates());
        EXPECT_TRUE(test::spinEventsUntil([&] { return finished.count() > 0; }, 30));
        EXPECT_TRUE(updater_->canCheckForUpdates());
        // The second argument of checkFinished is the status text; with no signal, an empty string
        // makes the caller's comparison fail.
        return finished.isEmpty() ? QString() : finished.first().at(1).toString();
    }
    // Hidden files are listed too, so a download named ".bashrc" would not go unseen.
    QStringList downloadedFiles() const { return QDir(downloads_.path()).entryList(QDir::Files | QDir::Hidden); }

    VirtualSleepScheduler scheduler_;
    HttpClient http_{scheduler_};
    MemoryUserDefaults defaults_;
    QTemporaryDir downloads_;
    std::unique_ptr<fakes::FakeUpdateFeed> feed_;
    std::unique_ptr<AppcastUpdater> updater_;
};

TEST_F(AppcastUpdaterTests, DownloadsAndVerifiesANewerRelease) {
    // The body starts with the ar archive header a .deb carries, followed by 200000 filler bytes.
    const QByteArray package = QByteArray("!<arch>\n") + QByteArray(200000, 'p');
    // The older 0.9.0 release is listed too; only the newest, 1.2.0 build 57, must end up as the
    // folder's single file.
    feed_->publish(release("0.9.0", "", "old", "brindlevpn_0.9.0_amd64.deb"));
    feed_->publish(release("1.2.0", "57", package, "brindlevpn_1.2.0_amd64.deb"));
    const QString path = downloads_.filePath("brindlevpn_1.2.0_amd64.deb");
    EXPECT_EQ(check(),
              "Brindle VPN 1.2.0 was downloaded and verified: " + path + ". Install it with your package manager.");
    EXPECT_EQ(downloadedFiles(), QStringList{"brindlevpn_1.2.0_amd64.deb"});
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), package);
    EXPECT_EQ(updater_->downloadedPackage(), path);
}

TEST_F(AppcastUpdaterTests, SaysUpToDateWithoutDownloading) {
    // 1.0.0 build 1 equals the running version, and 0.9.9 build 99 is older despite its larger
    // build, because parts decide first.
    feed_->publish(release("1.0.0", "1", "same", "brindlevpn_1.0.0_amd64.deb"));
    feed_->publish(release("0.9.9", "99", "older", "brindlevpn_0.9.9_amd64.deb"));
    EXPECT_EQ(check(), "Brindle VPN is up to date.");
    EXPECT_EQ(feed_->downloadCount(), 0);
    EXPECT_TRUE(downloadedFiles().isEmpty());
}

TEST_F(AppcastUpdaterTests, RefusesBadOffersAndKeepsNothing) {
    const QByteArray package(5000, 'x');
    // As the row names and statuses show, the fifth value moves the offered length from the real
    // one (-1 makes the body longer than offered, 1 shorter), the sixth spoils the signature, and
    // the seventh replaces the download address.
    const struct {
        const char* name;
        fakes::FakeUpdateFeed::Release release;
        const char* status;
        bool downloads;
    } rows[] = {
        {"a bad signature",
         {"2.0.0", "", package, "a.deb", 0, true, {}},
         "Brindle VPN 2.0.0 was discarded: its signature is not valid.",
         true},
        {"a longer body than offered",
         {"2.0.1", "", package, "b.deb", -1, false, {}},
         "Brindle VPN 2.0.1 was discarded: its size does not match the update feed.",
         true},
        {"a shorter body than offered",
         {"2.0.2", "", package, "c.deb", 1, false, {}},
         "Brindle VPN 2.0.2 was discarded: its size does not match the update feed.",
         true},
        {"a plain-http address",
         {"2.0.3", "", package, "d.deb", 0, false, "http://updates.brindlevpn.org/downloads/d.deb"},
         "Brindle VPN 2.0.3 was not downloaded: its download address is not a secure address.",
         false},
        {"an unusual file name",
         {"2.0.4", "", package, "e.deb", 0, false, "https://updates.brindlevpn.org/downloads/evil%2F..%2F%00name.deb"},
         "Brindle VPN 2.0.4 was not downloaded: its file name is not acceptable.",
         false},
        {"a hidden file name",
         {"2.0.5", "", package, ".bashrc", 0, false, {}},
         "Brindle VPN 2.0.5 was not downloaded: its file name is not acceptable.",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // SetUp runs again for each row and replaces feed_ and updater_, so each offer is the only
        // one on a fresh feed.
        SetUp();  // a fresh feed with only this offer
        feed_->publish(row.release);
        EXPECT_EQ(check(), row.status);
        // Signature and size are only judged after a download, while the address and the file name
        // are refused before any package request; either way nothing is left in the folder.
        EXPECT_EQ(feed_->downloadCount() > 0, row.downloads);
        EXPECT_TRUE(downloadedFiles().isEmpty()) << downloadedFiles().join(",").toStdString();
    }
}

// One feed and updater serve every row; only the body and the HTTP status change between checks.
TEST_F(AppcastUpdaterTests, RefusesFeedsThatAreNotFeeds) {
    const struct {
        const char* name;
        QByteArray body;
        int status;
        const char* expected;
    } rows[] = {
        {"not XML", "this is not a feed", 200, "Couldn’t check for updates: the update feed could not be read."},
        {"huge", QByteArray(AppcastUpdater::kMaxFeedBytes + 1, ' '), 200,
         "Couldn’t check for updates: the update feed is too large."},
        {"no items", "<rss version=\"2.0\"><channel></channel></rss>", 200,
         "Couldn’t check for updates: the update feed lists no valid update."},
        {"only malformed items",
         "<rss version=\"2.0\" xmlns:brindle=\"https://brindlevpn.org/xml/appcast/1\"><channel><item>"
         "<brindle:version>3.0.0</brindle:version><enclosure url=\"https://updates.brindlevpn.org/downloads/x.deb\" "
         "length=\"-4\" brindle:signature=\"AA==\"/></item></channel></rss>",
         200, "Couldn’t check for updates: the update feed lists no valid update."},
        {"an error status", "", 503, "Couldn’t check for updates: the update feed answered with HTTP 503."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        feed_->setFeedBody(row.body);
        feed_->setFeedStatus(row.status);
        EXPECT_EQ(check(), row.expected);
        EXPECT_EQ(feed_->downloadCount(), 0);
        EXPECT_TRUE(downloadedFiles().isEmpty());
    }
}

TEST_F(AppcastUpdaterTests, ChecksByItselfAMinuteAfterStartAndDailyWhileAutomaticChecksAreOn) {
    feed_->publish(release("1.0.0", "1", "same", "same.deb"));
    QSignalSpy finished(updater_.get(), &AppcastUpdater::checkFinished);
    // At 59 virtual seconds no request has reached the feed; the one more second makes 60, when
    // the first check runs.
    scheduler_.advance(std::chrono::seconds(59));
    EXPECT_TRUE(feed_->requests().isEmpty());
    scheduler_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(test::spinEventsUntil([&] { return finished.count() == 1; }, 30));
    EXPECT_FALSE(finished.first().at(0).toBool());  // not on the user's behalf
    // Another 24 virtual hours bring the daily check, the second finish.
    scheduler_.advance(std::chrono::hours(24));
    ASSERT_TRUE(test::spinEventsUntil([&] { return finished.count() == 2; }, 30));

    updater_->setAutomaticallyChecksForUpdates(false);
    // 48 hours would cover two more daily checks if they still ran; the count must stay at 2.
    scheduler_.advance(std::chrono::hours(48));
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.count(), 2);
}

// Only visible top-level QMessageBoxes named "updateCheckAlert" count, so a closed alert drops
// out.
QList<QMessageBox*> alerts() {
    QList<QMessageBox*> out;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget);
            box && box->objectName() == "updateCheckAlert" && box->isVisible())
            out.append(box);
    return out;
}

TEST_F(AppcastUpdaterTests, TellsTheUserWhatTheirCheckFoundAndAutomaticChecksOnlyADownload) {
    QWidget window;
    window.show();
    // Parented to the window, the alert is deleted with it, so the pointer need not be kept.
    new UpdateCheckAlert(*updater_, &window);
    feed_->publish(release("1.0.0", "1", "same", "same.deb"));
    QSignalSpy finished(updater_.get(), &AppcastUpdater::checkFinished);

    scheduler_.advance(std::chrono::seconds(60));  // an automatic check: up to date, nothing shown
    ASSERT_TRUE(test::spinEventsUntil([&] { return finished.count() == 1; }, 30));
    EXPECT_TRUE(alerts().isEmpty());

    check();  // the user's: shown
    ASSERT_EQ(alerts().size(), 1);
    EXPECT_EQ(alerts().first()->text(), "Brindle VPN is up to date.");
    // Closed so that the alert of the next check is the only visible one.
    alerts().first()->close();

    feed_->publish(release("1.1.0", "", "new package", "brindlevpn_1.1.0_amd64.deb"));
    scheduler_.advance(std::chrono::hours(24));  // an automatic check that downloads: shown
    // Three finishes: the automatic check at 60 seconds, the user's check, and the daily one after
    // 24 hours, which found 1.1.0 and downloaded it.
    ASSERT_TRUE(test::spinEventsUntil([&] { return finished.count() == 3; }, 30));
    ASSERT_EQ(alerts().size(), 1);
    EXPECT_TRUE(alerts().first()->text().startsWith("Brindle VPN 1.1.0 was downloaded and verified: "));
}

}  // namespace
}  // namespace kelvo
