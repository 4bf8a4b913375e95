// Resource loading from Qt resources, and the logging interface routed into Qt's categories.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <string>
#include <vector>

#include "Platform/app/QtLogSink.h"
#include "Platform/app/Resources.h"
#include "Platform/core/Log.h"
#include "tests/Platform/app/AppTestSupport.h"

namespace kelvo {
namespace {

TEST(ResourceLoaderTest, LoadsCompiledInResourcesByName) {
    QtResourceLoader loader;
    // Found by its bare name; a name not compiled in and a path climbing out with "../" both give
    // nullopt rather than a failure.
    auto sample = loader.load("Sample.json");
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(toString(*sample), "{\"apiURL\":\"https://example.test/\"}\n");
    EXPECT_EQ(loader.load("Deployment.json"), std::nullopt);
    EXPECT_EQ(loader.load("../Sample.json"), std::nullopt);

    // The memory loader returns only what was added to it, so a name present among the compiled-in
    // resources is still missing here.
    MemoryResourceLoader memory;
    memory.add("BackendPolicy.json", toBytes("{}"));
    EXPECT_EQ(memory.load("BackendPolicy.json"), toBytes("{}"));
    EXPECT_EQ(memory.load("Sample.json"), std::nullopt);
}

struct Captured {
    QtMsgType type;
    std::string category;
    std::string message;
};
// Global because qInstallMessageHandler takes a plain function pointer, so capture() cannot carry
// state of its own.
std::vector<Captured> captured;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // context.category may be null; an empty string is stored then.
    captured.push_back({type, context.category ? context.category : "", message.toStdString()});
}

TEST(QtLogSinkTest, RecordsReachTheirCategoryAtTheMappedLevel) {
    captured.clear();
    // The previous sink and message handler are saved so they can be restored once the records are
    // captured.
    auto previousSink = log::sink();
    log::installQtLogSink();
    auto previousHandler = qInstallMessageHandler(capture);

    log::Logger installation("org.brindlevpn.BrindleVPN", "Installation");
    installation.notice("Request started: Setup package");
    installation.error("Transport failed: Setup package, code -1001");
    installation.fault("Broken invariant in /tmp/x\nforged line\x1b[31m");
    installation.debug("hidden unless switched on");

    // Enabling this category's debug rule lets the second debug record through; the rules are
    // reset right after.
    QLoggingCategory::setFilterRules(QStringLiteral("org.brindlevpn.BrindleVPN.Installation.debug=true"));
    installation.debug("now visible");
    QLoggingCategory::setFilterRules(QString());

    qInstallMessageHandler(previousHandler);
    log::setSink(previousSink);
    log::setMinimumLevel(log::Level::Info);

    // Four records: notice, error, fault and the debug sent while its rule was on; the first debug
    // was filtered out.
    ASSERT_EQ(captured.size(), 4u);
    for (const auto& c : captured) EXPECT_EQ(c.category, "org.brindlevpn.BrindleVPN.Installation");
    EXPECT_EQ(captured[0].type, QtInfoMsg);
    EXPECT_EQ(captured[0].message, "Request started: Setup package");
    EXPECT_EQ(captured[1].type, QtWarningMsg);
    EXPECT_EQ(captured[2].type, QtCriticalMsg);
    // The newline and escape character arrive as escaped text, so one record cannot start a second
    // line or carry terminal codes.
    EXPECT_EQ(captured[2].message, "Broken invariant in /tmp/x\\nforged line\\x1b[31m");
    EXPECT_EQ(captured[3].type, QtDebugMsg);
    EXPECT_EQ(captured[3].message, "now visible");
}

}  // namespace
}  // namespace kelvo
