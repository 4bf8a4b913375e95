#include "Platform/core/Log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
struct Captured {
    std::string subsystem, category, message;
    kelvo::log::Level level;
};
class CaptureSink : public kelvo::log::Sink {
public:
    void write(const kelvo::log::Record& r) override {
        records.push_back({std::string(r.subsystem), std::string(r.category), std::string(r.message), r.level});
    }
    std::vector<Captured> records;
};
}  // namespace

TEST(Log, recordsReachTheSinkAboveTheMinimumLevel) {
    auto sink = std::make_shared<CaptureSink>();
    kelvo::log::setSink(sink);
    kelvo::log::setMinimumLevel(kelvo::log::Level::Info);
    kelvo::log::Logger logger("org.brindlevpn", "Installation");
    logger.debug("hidden");
    logger.info("Request started: plan");
    logger.error("Transport failed");
    kelvo::log::setSink(nullptr);

    ASSERT_EQ(sink->records.size(), 2u);
    EXPECT_EQ(sink->records[0].subsystem, "org.brindlevpn");
    EXPECT_EQ(sink->records[0].category, "Installation");
    EXPECT_EQ(sink->records[0].message, "Request started: plan");
    EXPECT_EQ(sink->records[1].level, kelvo::log::Level::Error);
}

namespace {
// What the default sink writes to stderr (fd 2) while `body` runs.
template <typename Body>
std::string stderrOf(Body body) {
    std::fflush(stderr);
    const int saved = ::dup(2);
    std::FILE* file = std::tmpfile();
    ::dup2(::fileno(file), 2);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string written;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) written += static_cast<char>(c);
    std::fclose(file);
    return written;
}
}  // namespace

// Text from outside (a folder's name, a peer's message) is written on the record's one line, its
// control characters and invalid bytes shown escaped, its text as it is.
TEST(Log, theDefaultSinkWritesEachRecordOnOneLineWithControlCharactersEscaped) {
    struct Case {
        const char* what;
        std::string message;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"a newline forging a line", "/srv/x\nkelvo [Service] notice: FORGED",
         "/srv/x\\nkelvo [Service] notice: FORGED"},
        {"an escape sequence", "red \x1b[31mtext\x1b[0m", "red \\x1b[31mtext\\x1b[0m"},
        {"a carriage return, a tab, NUL, DEL", std::string("a\rb\tc\0d\x7f", 8), "a\\rb\\tc\\x00d\\x7f"},
        {"C1 controls (NEL, CSI)",
         "a\xc2\x85"
         "b\xc2\x9b"
         "31m",
         "a\\xc2\\x85b\\xc2\\x9b31m"},
        {"a backslash", "C:\\n is not a newline", "C:\\\\n is not a newline"},
        {"invalid UTF-8: a lone continuation byte, a cut sequence, an overlong slash",
         "a\x80"
         "b\xe2\x80"
         "c\xc0\xaf",
         "a\\x80b\\xe2\\x80c\\xc0\\xaf"},
        {"invalid UTF-8: a surrogate and beyond U+10FFFF", "\xed\xa0\x80|\xf4\x90\x80\x80",
         "\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80"},
        {"text with letters beyond ASCII", "Can’t reach it… café € 😀 \xc2\xa0", "Can’t reach it… café € 😀 \xc2\xa0"},
    };
    kelvo::log::setSink(nullptr);
    kelvo::log::setMinimumLevel(kelvo::log::Level::Info);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto written = stderrOf([&] { kelvo::log::Logger("org.brindlevpn", "Service").notice(c.message); });
        EXPECT_EQ(written, "org.brindlevpn [Service] notice: " + c.shown + "\n");
    }
}
