/*
 * Exercises the connection diagnostics recorder, which appends one compact JSON line per event to
 * a file named after its role, moves full files into numbered older generations, and gathers kept
 * lines into an export file. Each test gets a fresh temporary root from the fixture, with TMPDIR
 * pointed inside it and the main Bundle replaced. TearDown puts these back, along with the log
 * sink and the container variable. Record returns nothing, so its failures are observed through a
 * capturing log sink. Calls that could block forever run in a forked child under finishesInTime.
 */
#include "KelvoCore/ConnectionDiagnostics.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, because results are compared byte for byte with exact
// expected JSON text.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Splits with getline, so a final newline adds no empty entry and a last line without one still
// counts; record counts per file rest on this.
std::vector<std::string> linesOf(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Keeps the permission bits plus setuid, setgid and sticky and drops the file type, so a
    // folder made as 03770 compares equal to 03770u. EXPECT rather than ASSERT lets the caller go
    // on after a failed stat; the zeroed mode then fails the caller's own check.
    return info.st_mode & 07777;
}

// The shared levels below the container as the installation makes them: the container's owner
// and group, 3770.
void makeSharedLevels(const fs::path& container) {
    // The container's owner and group are copied onto every level, as the checks on shared levels
    // require.
    struct stat info {};
    ASSERT_EQ(::stat(container.c_str(), &info), 0);
    fs::path level = container;
    // Each level is created inside the previous one, so the order matters. chmod runs after
    // creation so the umask cannot strip setgid or sticky, and a level that already exists is
    // reset by chown and chmod too.
    for (const char* name : {"Library", "Logs", "ConnectionDiagnostics"}) {
        level /= name;
        fs::create_directory(level);
        ASSERT_EQ(::chown(level.c_str(), info.st_uid, info.st_gid), 0);
        ASSERT_EQ(::chmod(level.c_str(), 03770), 0);
    }
}

class CapturingSink : public log::Sink {
public:
    // The lock matters in the threaded tests, where several recording threads may log at once.
    // Category, level name and message are joined by spaces, which is why expected lines read like
    // "Disk error ...".
    void write(const log::Record& record) override {
        std::lock_guard guard(mutex);
        lines.push_back(std::string(record.category) + " " + std::string(log::levelName(record.level)) + " " +
                        std::string(record.message));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

class ConnectionDiagnosticsTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in place with a unique suffix and creates the folder owner-only, so
    // each test's root is private.
    void SetUp() override {
        char pattern[] = "/tmp/kelvo-diagnostics-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        // Saved as an optional so TearDown can restore it, since tests call Bundle::setMain
        // freely.
        previousBundle = Bundle::main();
        // Exports land in the temporary directory: keep them apart from other tests' exports.
        if (const char* tmp = std::getenv("TMPDIR")) previousTmp = tmp;
        // Exports then land below root, are deleted with it, and the export test can list root/tmp
        // and see only its own folder.
        fs::create_directory(root / "tmp");
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        // Version 1.4.0 and build 77 appear verbatim in the lines checked by the first test.
        Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", "1.4.0", "77", {}));
    }
    // Undoes every process-wide change a test may make, then deletes the root with everything
    // recorded or exported below it.
    void TearDown() override {
        Bundle::setMain(*previousBundle);
        log::setSink(nullptr);
        ::unsetenv("KELVO_APP_GROUP_CONTAINER");
        if (previousTmp)
            ::setenv("TMPDIR", previousTmp->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(root);
    }
    fs::path root;
    std::optional<Bundle> previousBundle;
    std::optional<std::string> previousTmp;
    // A fixed clock makes every timestamp exactly 1700000000.5, so whole lines can be compared as
    // strings.
    ManualClock clock{1'700'000'000.5};
};

// Keys come out sorted at the top level and inside values, with no spaces; the integer 2 and the
// double 1.25 keep their written forms.
TEST_F(ConnectionDiagnosticsTest, writesOneSortedCompactLinePerEvent) {
    ConnectionDiagnostics recorder(root / "logs", "app", 524288, clock);
    recorder.record("app_connect_requested", {{"zeta", 2}, {"attempt", 1.25}});
    recorder.record("app_activate");
    const auto lines = linesOf(root / "logs/app.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    const auto first = json::parse(lines[0]);
    // The run identifier is random, so it is read back from the first line and spliced into the
    // expected text.
    const auto run = first["run"].get<std::string>();
    EXPECT_EQ(lines[0], R"({"build":"77","event":"app_connect_requested","role":"app","run":")" + run +
                            R"(","timestamp":1700000000.5,"values":{"attempt":1.25,"zeta":2},"version":"1.4.0"})");
    // Thirty-six characters and no lowercase letter: the lambda uppercases a copy, which must
    // equal the original.
    EXPECT_EQ(run.size(), 36u);
    EXPECT_EQ(run, [&] {
        std::string upper = run;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }());
    // A record without values still writes an empty values object, and both records of one
    // recorder share one run.
    EXPECT_EQ(json::parse(lines[1])["values"], json::Json::object());
    EXPECT_EQ(json::parse(lines[1])["run"], run);
    // The logs folder did not exist before; the recorder creates it owner-only and the file
    // readable and writable by the owner alone.
    EXPECT_EQ(modeOf(root / "logs"), 0700u);
    EXPECT_EQ(modeOf(root / "logs/app.jsonl"), 0600u);

    // Another life of the recorder is another run.
    ConnectionDiagnostics again(root / "logs", "app", 524288, clock);
    again.record("x");
    // The second recorder appends to the same file, but its line carries a new run, so a run marks
    // one recorder's lifetime.
    EXPECT_NE(json::parse(linesOf(root / "logs/app.jsonl").back())["run"], run);
}

// Event names are cut to 160 characters as a reader sees them, not to bytes or code points. 200
// e's keep 160, and 170 family emoji keep 160 whole families, each three code points joined by
// zero-width joiners. An e with a combining acute accent stays as written.
TEST_F(ConnectionDiagnosticsTest, cutsEventNamesToUserPerceivedCharacters) {
    ConnectionDiagnostics recorder(root, "tunnel", 524288, clock);
    recorder.record(std::string(200, 'e'));
    std::string emoji;
    for (int i = 0; i < 170; ++i) emoji += "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one family each
    recorder.record(emoji);
    recorder.record("caf\u0065\u0301");
    // Each invalid UTF-8 byte becomes U+FFFD, in event names and value keys alike; the lone 0xC3
    // lead byte at the end of the key is replaced too. This is the fourth record, so it is checked
    // at lines[3].
    recorder.record("bad\xff\xfe", {{"n\xc3", 1}});
    const auto lines = linesOf(root / "tunnel.jsonl");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(json::parse(lines[3])["event"], "bad\uFFFD\uFFFD");
    EXPECT_EQ(json::parse(lines[3])["values"], json::parse(R"({"n\uFFFD":1})"));
    EXPECT_EQ(json::parse(lines[0])["event"], std::string(160, 'e'));
    const auto family = std::string("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    std::string expected;
    for (int i = 0; i < 160; ++i) expected += family;
    EXPECT_EQ(json::parse(lines[1])["event"], expected);
    EXPECT_EQ(json::parse(lines[2])["event"], "caf\u0065\u0301");
}

TEST_F(ConnectionDiagnosticsTest, limitIsNeverBelow1024) {
    // Limits below 1024, zero included, are raised to 1024, and larger ones are kept; these
    // recorders use the constructor without a clock.
    EXPECT_EQ(ConnectionDiagnostics(root, "app", 0).limit(), 1024);
    EXPECT_EQ(ConnectionDiagnostics(root, "app", 1000).limit(), 1024);
    EXPECT_EQ(ConnectionDiagnostics(root, "app", 524288).limit(), 524288);
    // Constructing a recorder touches nothing on disk; the file appears only with the first
    // record.
    EXPECT_FALSE(fs::exists(root / "app.jsonl"));  // nothing is created before the first record
}

TEST_F(ConnectionDiagnosticsTest, rotatesWhenTheLineWouldPassTheLimit) {
    ConnectionDiagnostics recorder(root, "app", 1024, clock);
    recorder.record("a");
    // n is the size of one "a" line including its newline. With one run and a fixed clock, every
    // "a" line of this recorder has that same size.
    const auto n = static_cast<std::int64_t>(readFile(root / "app.jsonl").size());
    // Fill the current file so that one more line of n bytes lands exactly on the limit.
    {
        // For n = 200, 823 p's and a newline make 824 bytes, and one more 200-byte line reaches
        // exactly 1024.
        std::ofstream pad(root / "app.jsonl", std::ios::binary | std::ios::trunc);
        pad << std::string(static_cast<std::size_t>(1024 - n - 1), 'p') << '\n';
    }
    // A line that brings the file exactly to the limit is still appended; rotation happens only
    // when the limit would be passed.
    recorder.record("a");
    EXPECT_EQ(fs::file_size(root / "app.jsonl"), 1024u);
    EXPECT_FALSE(fs::exists(root / "app.1.jsonl"));
    // This line would make 1024 + n, so the full file moves to app.1.jsonl first and the line
    // starts a fresh current file of n bytes.
    recorder.record("a");
    EXPECT_EQ(fs::file_size(root / "app.1.jsonl"), 1024u);
    EXPECT_EQ(fs::file_size(root / "app.jsonl"), static_cast<std::uintmax_t>(n));
}

TEST_F(ConnectionDiagnosticsTest, keepsExactlyThreeOlderGenerations) {
    ConnectionDiagnostics recorder(root, "app", 1024, clock);
    // Each line takes more than half the limit, so every record after the first rotates.
    const auto values = [](int i, int padding) {
        // With padding 40 the map holds 41 entries, i plus pad0 through pad39, which makes each
        // line longer than half of 1024.
        std::map<std::string, double> v{{"i", i}};
        for (int k = 0; k < padding; ++k) v["pad" + std::to_string(k)] = k;
        return v;
    };
    // Six records, each rotating the previous file: app.3 holds record 3, and records 1 and 2 are
    // dropped.
    for (int i = 1; i <= 6; ++i) recorder.record("event", values(i, 40));
    const auto firstOf = [&](const char* name) {
        return json::parse(linesOf(root / name).front())["values"]["i"].get<int>();
    };
    EXPECT_EQ(firstOf("app.jsonl"), 6);
    EXPECT_EQ(firstOf("app.1.jsonl"), 5);
    EXPECT_EQ(firstOf("app.2.jsonl"), 4);
    EXPECT_EQ(firstOf("app.3.jsonl"), 3);
    EXPECT_FALSE(fs::exists(root / "app.4.jsonl"));
    // Counting every name that starts with app catches an extra generation or a stray file left by
    // rotation.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with("app")) ++files;
    EXPECT_EQ(files, 4u);

    // A line longer than the limit still rotates first and then stands alone.
    recorder.record("huge", values(7, 150));
    EXPECT_GT(fs::file_size(root / "app.jsonl"), 1024u);
    EXPECT_EQ(linesOf(root / "app.jsonl").size(), 1u);
    // Record 6 moved to app.1, which shows the rotation ran before the oversized line was written.
    EXPECT_EQ(firstOf("app.1.jsonl"), 6);
}

TEST_F(ConnectionDiagnosticsTest, failuresAreLoggedAndTheEventIsLost) {
    // Installed before the recorder exists; TearDown clears it.
    auto sink = std::make_shared<CapturingSink>();
    log::setSink(sink);
    ConnectionDiagnostics recorder(root, "app", 524288, clock);
    // NaN and infinity have no JSON form, so both records fail before writing and the file is not
    // even created.
    recorder.record("bad", {{"value", std::numeric_limits<double>::quiet_NaN()}});
    recorder.record("inf", {{"value", std::numeric_limits<double>::infinity()}});
    EXPECT_FALSE(fs::exists(root / "app.jsonl"));

    // A directory that cannot be made: a file stands in its way.
    std::ofstream(root / "blocked") << "x";
    ConnectionDiagnostics blocked(root / "blocked/deeper", "app", 524288, clock);
    blocked.record("lost");
    ASSERT_EQ(sink->lines.size(), 3u);
    // Both encoding failures log one pinned code, and the folder failure logs another.
    EXPECT_EQ(sink->lines[0], "Disk error Connection diagnostic write failed: code=4866");
    EXPECT_EQ(sink->lines[1], "Disk error Connection diagnostic write failed: code=4866");
    EXPECT_EQ(sink->lines[2], "Disk error Connection diagnostic write failed: code=4");

    // A failed record leaves the recorder usable: the next valid event creates the file with one
    // line.
    recorder.record("fine");
    EXPECT_EQ(linesOf(root / "app.jsonl").size(), 1u);
}

// A recorder below an open folder (the tunnel service's state directory) reaches its folders from
// that descriptor: a folder renamed, or a link swapped in where the path went, leads no record
// elsewhere, and a link in place of one of its own levels is not followed.
TEST_F(ConnectionDiagnosticsTest, aFolderBelowAnOpenFolderIsReachedFromItsDescriptorAlone) {
    auto sink = std::make_shared<CapturingSink>();
    log::setSink(sink);
    fs::create_directories(root / "state");
    fs::create_directories(root / "elsewhere");
    const int state = ::open((root / "state").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(state, 0);
    // The descriptor refers to root/state, whose path only feeds directory(). The relative part
    // diagnostics/1000 is created below the descriptor.
    ConnectionDiagnostics recorder(state, root / "state", "diagnostics/1000", "tunnel", 524288, clock);
    EXPECT_EQ(recorder.directory(), root / "state/diagnostics/1000");
    // Modes set on what was made, whatever the umask.
    const mode_t umask = ::umask(0277);
    recorder.record("first");
    ::umask(umask);
    EXPECT_EQ(modeOf(root / "state/diagnostics"), 0700u);
    EXPECT_EQ(modeOf(root / "state/diagnostics/1000"), 0700u);
    EXPECT_EQ(modeOf(root / "state/diagnostics/1000/tunnel.jsonl"), 0600u);

    // The folder renamed, and a link to another folder in its place.
    fs::rename(root / "state", root / "moved");
    fs::create_directory_symlink(root / "elsewhere", root / "state");
    recorder.record("second");
    // Both lines are in the moved folder, readLines finds them through the same descriptor, and
    // nothing reached elsewhere.
    EXPECT_EQ(linesOf(root / "moved/diagnostics/1000/tunnel.jsonl").size(), 2u);
    EXPECT_EQ(recorder.readLines("tunnel", 0).size(), 2u);
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));

    // A link in place of the user's folder.
    fs::rename(root / "moved/diagnostics/1000", root / "moved/diagnostics/aside");
    fs::create_directory_symlink(root / "elsewhere", root / "moved/diagnostics/1000");
    recorder.record("third");
    EXPECT_TRUE(recorder.readLines("tunnel", 0).empty());
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    ASSERT_EQ(sink->lines.size(), 1u);
    // rfind at position 0 checks only the prefix, because the code in this failure is not pinned.
    EXPECT_EQ(sink->lines[0].rfind("Disk error Connection diagnostic write failed: code=", 0), 0u) << sink->lines[0];
    ::close(state);
}

TEST_F(ConnectionDiagnosticsTest, roleAndBundleValues) {
    // With no role given, it comes from the main bundle identifier: one ending in .tunnel gives
    // tunnel. Empty version and build strings are recorded as unknown.
    Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN.tunnel", "", "", {}));
    ConnectionDiagnostics recorder(root, std::nullopt, 524288, clock);
    EXPECT_EQ(recorder.role(), "tunnel");
    recorder.record("provider_start");
    const auto line = json::parse(linesOf(root / "tunnel.jsonl").front());
    EXPECT_EQ(line["version"], "unknown");
    EXPECT_EQ(line["build"], "unknown");
    EXPECT_EQ(line["role"], "tunnel");

    // The suffix match is case sensitive, so .Tunnel gives app; ConnectionDiagnostics(root) is the
    // one-argument constructor.
    Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN.Tunnel", "1.0.0", "1", {}));
    EXPECT_EQ(ConnectionDiagnostics(root).role(), "app");
}

TEST_F(ConnectionDiagnosticsTest, usesAFolderOfTheUsersOwnInTheAppGroupContainer) {
    fs::create_directory(root / "group");
    ASSERT_EQ(::chmod((root / "group").c_str(), 02770), 0);
    ::setenv("KELVO_APP_GROUP_CONTAINER", (root / "group").c_str(), 1);
    // The bundle's KelvoAppGroup entry names an app group, and the container path comes from
    // KELVO_APP_GROUP_CONTAINER.
    Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", "1.0.0", "1", {{"KelvoAppGroup", "brindlevpn"}}));
    // With umask 0 nothing narrows new modes, so the modes checked below are exactly what the
    // recorder asks for.
    const auto previousMask = ::umask(0);
    // With neither folder nor role given, the folder is the container's three shared levels plus
    // one named after the effective uid.
    ConnectionDiagnostics recorder(std::nullopt, std::nullopt, 524288, clock);
    const auto shared = root / "group/Library/Logs/ConnectionDiagnostics";
    EXPECT_EQ(recorder.directory(), shared / std::to_string(::geteuid()));
    recorder.record("app_activate");
    ::umask(previousMask);
    // Missing shared levels are made at 03770, as makeSharedLevels does, while the user's own
    // folder is 0700.
    EXPECT_EQ(modeOf(root / "group/Library"), 03770u);
    EXPECT_EQ(modeOf(shared), 03770u);
    EXPECT_EQ(modeOf(recorder.directory()), 0700u);
    EXPECT_EQ(modeOf(recorder.directory() / "app.jsonl"), 0600u);
    EXPECT_EQ(linesOf(recorder.directory() / "app.jsonl").size(), 1u);

    // A container that does not exist is no container: the user's own directory serves.
    ::setenv("KELVO_APP_GROUP_CONTAINER", (root / "missing").c_str(), 1);
    ConnectionDiagnostics fallback(std::nullopt, std::nullopt, 524288, clock);
    EXPECT_TRUE(fallback.directory().string().ends_with("BrindleVPN/Library/Logs/ConnectionDiagnostics"));
    EXPECT_FALSE(fallback.directory().string().starts_with((root / "missing").string()));
}

TEST_F(ConnectionDiagnosticsTest, neverWritesThroughLinksInTheSharedContainer) {
    fs::create_directories(root / "group");
    fs::create_directories(root / "elsewhere");
    ::setenv("KELVO_APP_GROUP_CONTAINER", (root / "group").c_str(), 1);
    Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN.tunnel", "1.0.0", "1", {{"KelvoAppGroup", "brindlevpn"}}));
    auto sink = std::make_shared<CapturingSink>();
    log::setSink(sink);

    // Another member of the group put a link where a directory level belongs: the recorder says
    // which, once, besides the failed write.
    fs::create_directory_symlink(root / "elsewhere", root / "group/Library");
    ConnectionDiagnostics recorder(std::nullopt, std::nullopt, 524288, clock);
    recorder.record("provider_start");
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    EXPECT_EQ(sink->lines.size(), 2u);

    // ... or where the current file belongs.
    fs::remove(root / "group/Library");
    makeSharedLevels(root / "group");
    // The user's folder is made owner-only beforehand, so only the link inside it can cause the
    // refusal.
    fs::create_directories(recorder.directory());
    fs::permissions(recorder.directory(), fs::perms::owner_all);
    std::ofstream(root / "elsewhere/target") << "precious\n";
    // The current file is a link to another file, so appending through it would change the target.
    fs::create_symlink(root / "elsewhere/target", recorder.directory() / "tunnel.jsonl");
    recorder.record("provider_start");
    EXPECT_EQ(readFile(root / "elsewhere/target"), "precious\n");
    // One more log line this time: the failed write alone.
    EXPECT_EQ(sink->lines.size(), 3u);
}

// Another member of the group may make, open up or replace the user's folder in the container:
// the recorder then neither writes there nor exports from there.
TEST_F(ConnectionDiagnosticsTest, theUsersFolderIsRefusedUnlessItIsTheUsersAlone) {
    fs::create_directories(root / "group");
    fs::create_directories(root / "elsewhere");
    ::setenv("KELVO_APP_GROUP_CONTAINER", (root / "group").c_str(), 1);
    Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", "1.0.0", "1", {{"KelvoAppGroup", "brindlevpn"}}));
    auto sink = std::make_shared<CapturingSink>();
    log::setSink(sink);
    makeSharedLevels(root / "group");
    ConnectionDiagnostics recorder(std::nullopt, std::nullopt, 524288, clock);
    const auto own = recorder.directory();
    // Creates the user's folder if missing and gives it the requested mode.
    const auto folder = [&](fs::perms mode) {
        fs::create_directories(own);
        fs::permissions(own, mode);
    };
    // needsRoot marks cases that chown to another owner, which only root can do; other users skip
    // them.
    const struct {
        const char* name;
        std::function<void()> plant;
        bool needsRoot;
    } cases[] = {
        {"open to the group", [&] { folder(fs::perms(0770)); }, false},
        {"open to others", [&] { folder(fs::perms(0705)); }, false},
        {"a link to a folder of the user's",
         [&] {
             fs::create_directories(own.parent_path());
             // The link target is owner-only, so the refusal comes from the link itself and not
             // from the target's mode.
             fs::permissions(root / "elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(root / "elsewhere", own);
         },
         false},
        {"another member's",
         [&] {
             folder(fs::perms::owner_all);
             // A failing chown ends only this lambda, but the test still fails.
             ASSERT_EQ(::chown(own.c_str(), 64201, 64201), 0);
         },
         true},
    };
    // One recorder serves every case, so the folder is checked at each record, read and export,
    // not once at construction.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        c.plant();
        // The planted line must stay the only one, and readLines must not show it even though it
        // is there.
        std::ofstream(own / "app.jsonl") << R"({"event":"planted"})"
                                         << "\n";
        sink->lines.clear();
        recorder.record("app_activate");
        ASSERT_EQ(sink->lines, std::vector<std::string>{"Disk error Connection diagnostic write failed: code=513"});
        EXPECT_EQ(linesOf(own / "app.jsonl").size(), 1u);
        EXPECT_TRUE(recorder.readLines("app", 0).empty());
        // Export reads from the same folder and throws rather than gather from a refused one.
        EXPECT_THROW(recorder.export_(std::vector<std::string>{}), PlatformError);
        // Removing both folders and recreating elsewhere gives the next case a clean start.
        fs::remove_all(own);
        fs::remove_all(root / "elsewhere");
        fs::create_directories(root / "elsewhere");
    }
    // Made by the recorder itself, it is the user's alone and used.
    recorder.record("app_activate");
    EXPECT_EQ(modeOf(own), 0700u);
    EXPECT_EQ(recorder.readLines("app", 0).size(), 1u);
}

// The shared folder an older build wrote every member's lines to holds no member's own: the
// export leaves it out, and the tunnel service clears the tunnel's files it left there.
TEST_F(ConnectionDiagnosticsTest, whatAnOlderBuildSharedIsLeftOutAndTheServiceRemovesItsOwnFiles) {
    const auto shared = root / "group/Library/Logs/ConnectionDiagnostics";
    fs::create_directories(root / "group");
    makeSharedLevels(root / "group");
    ::setenv("KELVO_APP_GROUP_CONTAINER", (root / "group").c_str(), 1);
    Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", "1.0.0", "1", {{"KelvoAppGroup", "brindlevpn"}}));
    // Files of both roles lie directly in the shared folder, as an older build would have left
    // them.
    for (const char* name : {"app.jsonl", "app.1.jsonl", "tunnel.jsonl", "tunnel.2.jsonl", "tunnel.3.jsonl"})
        std::ofstream(shared / name) << R"({"event":"shared"})"
                                     << "\n";
    std::ofstream(root / "precious") << "precious\n";
    // tunnel.1.jsonl is a second name of precious, so its file has two links.
    fs::create_hard_link(root / "precious", shared / "tunnel.1.jsonl");

    ConnectionDiagnostics recorder(std::nullopt, std::nullopt, 524288, clock);
    recorder.record("app_own");
    // The export gathers only the user's own folder: one app_own line, none of the shared ones.
    // Each given tunnel line adds one.
    EXPECT_EQ(linesOf(recorder.export_()).size(), 1u);
    EXPECT_EQ(linesOf(recorder.export_(std::vector<std::string>{R"({"event":"tunnel_own"})"})).size(), 2u);

    // Only the tunnel's files that a record would append to go; a second name of another file and
    // the application's files stay.
    EXPECT_EQ(ConnectionDiagnostics::removeSharedFiles(root / "group", "tunnel"), 3);
    const auto left = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(shared)) names.insert(entry.path().filename().string());
        return names;
    };
    // The user's own folder, named after the effective uid, sits in the shared folder and must
    // survive removal.
    const auto own = std::to_string(::geteuid());
    EXPECT_EQ(left(), (std::set<std::string>{"app.jsonl", "app.1.jsonl", "tunnel.1.jsonl", own}));
    // The application's shared files go whoever made them (a member's, 0660), but never a second
    // name of another file; the user's own folder stays.
    if (::geteuid() == 0) {
        // Run as root, app.jsonl is handed to another owner; it is still removed.
        ASSERT_EQ(::chown((shared / "app.jsonl").c_str(), 64201, 64201), 0);
    }
    fs::create_hard_link(root / "precious", shared / "app.2.jsonl");
    // Two files go, app.jsonl and app.1.jsonl. The hard-linked app.2.jsonl stays and precious
    // keeps its content.
    EXPECT_EQ(ConnectionDiagnostics::removeSharedFiles(root / "group", "app"), 2);
    EXPECT_EQ(left(), (std::set<std::string>{"app.2.jsonl", "tunnel.1.jsonl", own}));
    EXPECT_EQ(readFile(root / "precious"), "precious\n");

    // A level that is not as the installation makes it is not passed: a member could have put
    // another member's folder there.
    ::chmod(shared.c_str(), 02770);
    for (const char* name : {"app.jsonl", "tunnel.jsonl"})
        std::ofstream(shared / name) << R"({"event":"shared"})"
                                     << "\n";
    EXPECT_EQ(ConnectionDiagnostics::removeSharedFiles(root / "group", "tunnel"), 0);
    EXPECT_EQ(ConnectionDiagnostics::removeSharedFiles(root / "group", "app"), 0);
    EXPECT_TRUE(fs::exists(shared / "app.jsonl") && fs::exists(shared / "tunnel.jsonl"));

    // A link where a level belongs is not followed.
    fs::create_directories(root / "other/Library/Logs/ConnectionDiagnostics");
    std::ofstream(root / "other/Library/Logs/ConnectionDiagnostics/tunnel.jsonl") << "x\n";
    fs::create_directories(root / "linked");
    // Library under linked is a link into another tree that holds a tunnel file. It is not
    // followed, and a missing container removes nothing either.
    fs::create_directory_symlink(root / "other/Library", root / "linked/Library");
    EXPECT_EQ(ConnectionDiagnostics::removeSharedFiles(root / "linked", "tunnel"), 0);
    EXPECT_TRUE(fs::exists(root / "other/Library/Logs/ConnectionDiagnostics/tunnel.jsonl"));
    EXPECT_EQ(ConnectionDiagnostics::removeSharedFiles(root / "missing", "tunnel"), 0);
}

// The levels between the container and the user's folder are the installation's: one that is
// not (a member made it first, say, and could move every member's folder away with it) is refused,
// and the log says which and why, once; nothing is written or read through it.
TEST_F(ConnectionDiagnosticsTest, aSharedLevelNotAsTheInstallationMakesItIsRefusedWithAMessage) {
    const auto container = root / "group";
    fs::create_directories(container);
    ::setenv("KELVO_APP_GROUP_CONTAINER", container.c_str(), 1);
    Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", "1.0.0", "1", {{"KelvoAppGroup", "brindlevpn"}}));
    // Every case spoils this middle level.
    const auto logs = container / "Library/Logs";
    const struct {
        const char* name;
        std::function<void()> spoil;
        bool needsRoot;
    } cases[] = {
        {"not sticky", [&] { ::chmod(logs.c_str(), 02770); }, false},
        {"open to others", [&] { ::chmod(logs.c_str(), 03777); }, false},
        {"another member's", [&] { ASSERT_EQ(::chown(logs.c_str(), 64201, ::getegid()), 0); }, true},
        {"of another group", [&] { ASSERT_EQ(::chown(logs.c_str(), ::geteuid(), 64201), 0); }, true},
    };
    // Each case starts from fresh levels, sink and recorder. A first record succeeds before the
    // spoil, so the levels are checked again at every record.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        fs::remove_all(container / "Library");
        makeSharedLevels(container);
        auto sink = std::make_shared<CapturingSink>();
        log::setSink(sink);
        ConnectionDiagnostics recorder(std::nullopt, std::nullopt, 524288, clock);
        recorder.record("app_activate");
        ASSERT_TRUE(fs::is_regular_file(recorder.directory() / "app.jsonl"));
        c.spoil();
        sink->lines.clear();
        // After the spoil, the long refusal is logged only with the first record, while each
        // record logs its own failed write: refused, failed, failed.
        recorder.record("app_activate");
        recorder.record("app_activate");
        // The message names the container's owner, as root or as uid and number; the root-only
        // case below shows it follows the container, not the caller.
        const std::string refused = "Disk error Connection diagnostics are not recorded: the shared folder " +
                                    logs.string() + " is not as the installation makes it; it must be a folder of " +
                                    (::geteuid() == 0 ? std::string("root") : "uid " + std::to_string(::geteuid())) +
                                    " and the container's group, sticky and closed to others. Reinstall Brindle VPN "
                                    "to restore it.";
        const std::string failed = "Disk error Connection diagnostic write failed: code=513";
        EXPECT_EQ(sink->lines, (std::vector<std::string>{refused, failed, failed}));
        // The line from before the spoil is still the only one, and readLines refuses the folder
        // as well.
        EXPECT_EQ(linesOf(recorder.directory() / "app.jsonl").size(), 1u);
        EXPECT_TRUE(recorder.readLines("app", 0).empty());
    }

    // A missing level is made by the container's owner alone; anybody else says it is missing.
    if (::geteuid() == 0) {
        // As root, the container is handed to another owner. Root then does not make the missing
        // Library, and the log says it cannot be opened.
        fs::remove_all(container / "Library");
        ASSERT_EQ(::chown(container.c_str(), 64201, 0), 0);
        auto sink = std::make_shared<CapturingSink>();
        log::setSink(sink);
        ConnectionDiagnostics recorder(std::nullopt, std::nullopt, 524288, clock);
        recorder.record("app_activate");
        EXPECT_FALSE(fs::exists(container / "Library"));
        ASSERT_EQ(sink->lines.size(), 2u);
        EXPECT_EQ(sink->lines[0], "Disk error Connection diagnostics are not recorded: the shared folder " +
                                      (container / "Library").string() +
                                      " cannot be opened (No such file or directory); it must be a folder of uid "
                                      "64201 and the container's group, sticky and closed to others. Reinstall "
                                      "Brindle VPN to restore it.");
    }
}

// Runs `body` in a child process that is killed if it takes longer than `seconds`: a call that
// blocks for good fails the test instead of hanging it. True when the body returned true in time.
bool finishesInTime(const std::function<bool()>& body, unsigned seconds = 10) {
    // The body runs in a copy of the process, so its memory changes and any gtest checks inside it
    // are invisible here. It reports only through its return value and the files.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(seconds);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The alarm's default action kills the child, so a body that overruns ends without a normal
    // exit and the result is false. _exit skips exit handlers inherited from the parent.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ConnectionDiagnosticsTest, appendsOnlyToARegularFileWithOneLinkAndNeverBlocksOpeningIt) {
    auto sink = std::make_shared<CapturingSink>();
    log::setSink(sink);
    ConnectionDiagnostics recorder(root, "tunnel", 524288, clock);
    const auto current = root / "tunnel.jsonl";
    const auto other = root / "other";

    // A named pipe nobody reads: opening it for writing would wait for a reader.
    ASSERT_EQ(::mkfifo(current.c_str(), 0660), 0);
    // A plain open for writing would wait for a reader; the record must return and leave the pipe
    // in place.
    EXPECT_TRUE(finishesInTime([&] {
        recorder.record("provider_start");
        return fs::is_fifo(current);
    }));
    // One somebody reads: the line must not go there either.
    const int reader = ::open(current.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    recorder.record("provider_start");
    char byte;
    // Zero bytes read means nothing was written into the pipe; a written line would leave data to
    // read.
    EXPECT_EQ(::read(reader, &byte, 1), 0);
    ::close(reader);
    fs::remove(current);

    // A second name of another file.
    std::ofstream(other) << "precious\n";
    // The current name is a second link to other, so appending would change other's content.
    fs::create_hard_link(other, current);
    recorder.record("provider_start");
    EXPECT_EQ(readFile(other), "precious\n");
    fs::remove(current);

    // Root appends only to what root owns: another user may have made it.
    if (::geteuid() == 0) {
        // An empty file handed to another owner: as root, the recorder refuses to append to it.
        std::ofstream(current) << "";
        ASSERT_EQ(::chown(current.c_str(), 64201, 64201), 0);
        recorder.record("provider_start");
        EXPECT_EQ(fs::file_size(current), 0u);
        fs::remove(current);
    }

    // The root-only case adds one refusal, logged with the same code as the others.
    const std::size_t refusals = ::geteuid() == 0 ? 3 : 2;
    ASSERT_EQ(sink->lines.size(), refusals);
    for (const auto& line : sink->lines) EXPECT_EQ(line, "Disk error Connection diagnostic write failed: code=513");
    // After the last removal nothing stands in the way, so a new regular file is made.
    recorder.record("provider_start");  // a fresh file again
    EXPECT_EQ(linesOf(current).size(), 1u);
}

TEST_F(ConnectionDiagnosticsTest, aLockSomebodyKeepsCostsOneBoundedWaitAndTheLinesAreDropped) {
    auto sink = std::make_shared<CapturingSink>();
    log::setSink(sink);
    ConnectionDiagnostics recorder(root, "tunnel", 524288, clock);
    recorder.record("before");
    std::ofstream(root / "app.jsonl") << R"({"event":"app_line"})"
                                      << "\n";

    // A lock of another open directory, as another process would hold it.
    const int holder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // Five records in the child must finish within the ten seconds, so each wait is bounded; the
    // child's log lines stay in the child.
    EXPECT_TRUE(finishesInTime([&] {
        for (int i = 0; i < 5; ++i) recorder.record("while_locked");
        return true;
    }));
    // The same in this process, for the log and the files.
    for (int i = 0; i < 3; ++i) recorder.record("while_locked");
    EXPECT_EQ(linesOf(root / "tunnel.jsonl").size(), 1u);
    ASSERT_EQ(sink->lines.size(), 3u);
    for (const auto& line : sink->lines) EXPECT_EQ(line, "Disk error Connection diagnostic write failed: code=512");
    // The export does not wait for it either: it reads what is there.
    EXPECT_EQ(linesOf(recorder.export_()).size(), 2u);

    ::flock(holder, LOCK_UN);
    ::close(holder);
    // Once the lock is released, records reach the file again.
    recorder.record("after");
    EXPECT_EQ(linesOf(root / "tunnel.jsonl").size(), 2u);
}

TEST_F(ConnectionDiagnosticsTest, exportSkipsWhatIsNoRegularFileWithoutWaitingForIt) {
    std::ofstream(root / "app.jsonl") << R"({"event":"app_line"})"
                                      << "\n";
    // Opening this pipe for reading would block, since no writer ever appears.
    ASSERT_EQ(::mkfifo((root / "tunnel.jsonl").c_str(), 0660), 0);  // nobody ever writes to it
    // A folder named like an older tunnel generation.
    ASSERT_EQ(::mkdir((root / "tunnel.1.jsonl").c_str(), 0700), 0);
    ConnectionDiagnostics recorder(root, "app", 524288, clock);
    // Only the app line comes through; the pipe and the folder are skipped without waiting.
    EXPECT_TRUE(finishesInTime([&] { return linesOf(recorder.export_()).size() == 1u; }));
}

TEST_F(ConnectionDiagnosticsTest, exportGathersBothRolesOldestFirst) {
    const auto write = [&](const char* name, const std::string& content) {
        std::ofstream(root / name, std::ios::binary) << content;
    };
    // In this oldest app generation, keys are sorted at every depth and the top-level uptime is
    // dropped. Not json, the blank line and the array are skipped.
    write("app.2.jsonl", R"({"b":1,"a":{"d":1,"c":2},"uptime":5})"
                         "\n"
                         "not json\n\n[1,2]\n");
    // uptime inside values stays. The last line has no newline and is wrapped in spaces, yet comes
    // out compact.
    write("app.jsonl", R"({"event":"app_now","values":{"uptime":3}})"
                       "\n"
                       R"(  {"event":"last"} )");
    write("tunnel.3.jsonl", R"({"event":"tunnel_oldest"})"
                            "\n");
    write("tunnel.1.jsonl", R"({"event":"tunnel_previous"})"
                            "\n");
    // An empty current tunnel file adds nothing, and other.jsonl belongs to no role.
    write("tunnel.jsonl", "");
    write("other.jsonl", R"({"event":"ignored"})"
                         "\n");
    // The limit passed here also bounds how much of each file the export reads.
    ConnectionDiagnostics recorder(root, "app", 1024, clock);
    const auto exported = recorder.export_();
    // In a folder of this user's own below the temporary directory.
    EXPECT_EQ(exported.filename(), "BrindleVPN-diagnostics.jsonl");
    // The export lies in a folder of its own directly below TMPDIR.
    EXPECT_EQ(exported.parent_path().parent_path(), root / "tmp");
    EXPECT_EQ(modeOf(exported.parent_path()), 0700u);
    // App generations come first, oldest first (app.2, then current), then the tunnel ones (3, 1,
    // current); missing generations are skipped.
    EXPECT_EQ(readFile(exported), R"({"a":{"c":2,"d":1},"b":1})"
                                  "\n"
                                  R"({"event":"app_now","values":{"uptime":3}})"
                                  "\n"
                                  R"({"event":"last"})"
                                  "\n"
                                  R"({"event":"tunnel_oldest"})"
                                  "\n"
                                  R"({"event":"tunnel_previous"})"
                                  "\n");
    EXPECT_EQ(modeOf(exported), 0600u);

    // Only the first `limit` bytes of a file are read.
    write("tunnel.jsonl", R"({"event":"tail"})"
                          "\n" +
                              std::string(2000, ' ') +
                              R"({"event":"beyond"})"
                              "\n");
    const auto replacement = recorder.export_();
    EXPECT_EQ(linesOf(replacement).back(), R"({"event":"tail"})");
    // Each export replaces the previous one.
    EXPECT_FALSE(fs::exists(exported.parent_path()));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root / "tmp"), fs::directory_iterator()),
              std::vector<fs::path>{replacement.parent_path()});
}

TEST_F(ConnectionDiagnosticsTest, readLinesGivesOneGenerationInTheExportsForm) {
    std::ofstream(root / "tunnel.2.jsonl") << R"({"b":1,"a":2,"uptime":5})"
                                           << "\nnot json\n[1]\n"
                                           << R"( {"event":"second"} )"
                                           << "\n";
    std::ofstream(root / "tunnel.jsonl") << R"({"event":"now"})"
                                         << "\n";
    ConnectionDiagnostics recorder(root, "tunnel", 1024, clock);
    // Generation 2 means tunnel.2.jsonl, normalized as in the export: keys sorted, uptime dropped,
    // non-objects skipped, spaces trimmed.
    EXPECT_EQ(recorder.readLines("tunnel", 2), (std::vector<std::string>{R"({"a":2,"b":1})", R"({"event":"second"})"}));
    EXPECT_EQ(recorder.readLines("tunnel", 0), std::vector<std::string>{R"({"event":"now"})"});
    // Generations 1 and 3 have no files, 4 lies beyond the kept ones, and -1 is negative: all give
    // an empty list rather than an error.
    for (const int generation : {1, 3, 4, -1}) EXPECT_TRUE(recorder.readLines("tunnel", generation).empty());
    // A folder that does not exist also gives an empty list.
    EXPECT_TRUE(ConnectionDiagnostics(root / "missing", "tunnel").readLines("tunnel", 0).empty());
}

TEST_F(ConnectionDiagnosticsTest, exportTakesTheTunnelLinesGivenInPlaceOfTheFolders) {
    std::ofstream(root / "app.jsonl") << R"({"event":"app_line"})"
                                      << "\n";
    std::ofstream(root / "tunnel.jsonl") << R"({"event":"tunnel_file"})"
                                         << "\n";
    ConnectionDiagnostics recorder(root, "app", 1024, clock);
    // Given lines get the same normalization: uptime dropped, not json skipped, keys sorted.
    const std::vector<std::string> given{R"({"event":"given","uptime":1})", "not json", R"({"z":1,"a":0})"};
    // tunnel_file does not appear, because given lines replace the folder's tunnel files.
    EXPECT_EQ(readFile(recorder.export_(given)), R"({"event":"app_line"})"
                                                 "\n"
                                                 R"({"event":"given"})"
                                                 "\n"
                                                 R"({"a":0,"z":1})"
                                                 "\n");
    // With nothing given, the folder's tunnel files serve.
    EXPECT_EQ(linesOf(recorder.export_()).back(), R"({"event":"tunnel_file"})");
    // Given lines alone are enough to export.
    fs::remove(root / "app.jsonl");
    // With no app file, the two valid given lines are enough to make an export.
    EXPECT_EQ(linesOf(recorder.export_(given)).size(), 2u);
}

TEST_F(ConnectionDiagnosticsTest, exportWithoutAnyLineFailsWithNoSuchFile) {
    ConnectionDiagnostics recorder(root / "empty", "app", 1024, clock);
    // First pass: the folder does not exist. Second: a file with only non-object lines, which
    // still leaves nothing to export.
    for (const auto& content : {std::string(), std::string("garbage\n[]\n\"text\"\n")}) {
        if (!content.empty()) {
            fs::create_directory(root / "empty");
            std::ofstream(root / "empty/app.jsonl") << content;
        }
        try {
            recorder.export_();
            ADD_FAILURE() << "export succeeded";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.domain(), PlatformError::Domain::File);
            // An export with no line throws a File-domain error with this pinned code.
            EXPECT_EQ(error.code(), 260);
        }
    }
}

// Every line of every writer is present exactly once, whole, across the kept generations.
void expectAllLines(const fs::path& directory, const std::set<std::string>& expected, std::int64_t limit) {
    std::multiset<std::string> found;
    // All four kept generations are read, oldest first; missing ones are skipped.
    for (const char* name : {"app.3.jsonl", "app.2.jsonl", "app.1.jsonl", "app.jsonl"}) {
        if (!fs::exists(directory / name)) continue;
        // No line here passes the limit, so rotation must keep every generation within it.
        EXPECT_LE(static_cast<std::int64_t>(fs::file_size(directory / name)), limit) << name;
        for (const auto& line : linesOf(directory / name)) {
            // A line torn or mixed with another would fail to parse and throw, failing the test.
            const auto object = json::parse(line);  // a torn line would not parse
            found.insert(object["event"].get<std::string>());
        }
    }
    // The size check catches duplicate events, and the set comparison catches missing or extra
    // ones.
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
}

TEST_F(ConnectionDiagnosticsTest, concurrentThreadsLoseNoLine) {
    // 8 threads × 40 = 320 distinct events, each name carrying its thread and index.
    constexpr int threads = 8, perThread = 40;
    // Large enough that the three older generations hold everything, small enough to rotate.
    constexpr std::int64_t limit = 16384;
    ConnectionDiagnostics recorder(root, "app", limit, clock);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                recorder.record("t" + std::to_string(t) + "_" + std::to_string(i), {{"t", t}, {"i", i}});
        });
    for (auto& worker : workers) worker.join();
    std::set<std::string> expected;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i) expected.insert("t" + std::to_string(t) + "_" + std::to_string(i));
    // app.1 must exist, so rotation happened while the threads were writing.
    ASSERT_TRUE(fs::exists(root / "app.1.jsonl"));
    expectAllLines(root, expected, limit);
}

TEST_F(ConnectionDiagnosticsTest, concurrentProcessesLoseNoLine) {
    // 4 processes × 3 threads × 25 = 300 distinct events.
    constexpr int processes = 4, threads = 3, perThread = 25;
    constexpr std::int64_t limit = 16384;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each process has its own recorder, as each real process has its own shared one.
            ConnectionDiagnostics recorder(root, "app", limit, clock);
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    for (int i = 0; i < perThread; ++i)
                        recorder.record("p" + std::to_string(p) + "t" + std::to_string(t) + "_" + std::to_string(i));
                });
            // _exit keeps the child from returning into the test body and TearDown, which would
            // delete root under the other writers.
            for (auto& worker : workers) worker.join();
            ::_exit(0);
        }
        children.push_back(pid);
    }
    // A child that crashed or exited nonzero fails the test.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> expected;
    for (int p = 0; p < processes; ++p)
        for (int t = 0; t < threads; ++t)
            for (int i = 0; i < perThread; ++i)
                expected.insert("p" + std::to_string(p) + "t" + std::to_string(t) + "_" + std::to_string(i));
    // The four recorders share no memory, only the folder.
    ASSERT_TRUE(fs::exists(root / "app.1.jsonl"));
    expectAllLines(root, expected, limit);
}

}  // namespace
}  // namespace kelvo
