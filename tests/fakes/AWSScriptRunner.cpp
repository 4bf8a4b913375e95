/*
 * Runs one script in a python3 child process that speaks line-delimited JSON. The constructor
 * writes the code as the first stdin line. After that, each stdout line is either a "call", which
 * readLines answers from the FakeAWSAccount on stdin, or a "done" carrying the final result.
 * finish hands exactly one result to the callback; if the process ends or never starts, a generic
 * error result is delivered instead.
 */
#include "tests/fakes/AWSScriptRunner.h"

#include "tests/fakes/FakeAWSAccount.h"
#include "tests/fakes/TestPki.h"

#include <QStandardPaths>

namespace kelvo::fakes {

using Json = nlohmann::ordered_json;

// The lookup runs once, through a function-local static, and the result is shared by every runner;
// without a /usr/bin python3 the bare name falls back to a PATH search.
QString AWSScriptRunner::interpreter() {
    // Debian's own interpreter (scripts/setup installs it): a python3 found first on PATH may be a
    // version manager's shim that runs a dozen shell processes before python starts, and the
    // suites start python3 for every script.
    static const QString path = [] {
        const auto system = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
        return system.isEmpty() ? QStringLiteral("python3") : system;
    }();
    return path;
}

QString AWSScriptRunner::runnerPath() {
    return TestPki::sourceDirectory() + QStringLiteral("/tests/fakes/aws-script-runner.py");
}

AWSScriptRunner::AWSScriptRunner(FakeAWSAccount& account, const std::string& code, Done done, QObject* parent)
    : QObject(parent), account_(account), done_(std::move(done)) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&process_, &QProcess::readyReadStandardOutput, this, &AWSScriptRunner::readLines);
    // Draining output first lets a final "done" line reach finish before this generic error, which
    // finish then ignores.
    connect(&process_, &QProcess::finished, this, [this] {
        readLines();
        finish({{"status", "error"}, {"api_calls", Json::array()}, {"error", "the script process ended"}});
    });
    // Only a failed start is handled here; a crash still ends in finished, which reports the
    // error.
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish({{"status", "error"}, {"api_calls", Json::array()}, {"error", "python3 did not start"}});
    });
    process_.start(interpreter(), {runnerPath()});
    const auto first = Json{{"code", code}}.dump() + "\n";
    process_.write(first.data(), static_cast<qint64>(first.size()));
}

// Disconnecting first keeps the kill from firing the finished handler, and with it the callback,
// on a half-destroyed runner.
AWSScriptRunner::~AWSScriptRunner() {
    disconnect(&process_, nullptr, this, nullptr);
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

void AWSScriptRunner::readLines() {
    pending_ += process_.readAllStandardOutput();
    // A partial line stays in pending_ until more output arrives; lines after a "done" are never
    // read.
    while (!finished_) {
        const auto end = pending_.indexOf('\n');
        if (end < 0) return;
        const auto line = pending_.left(end);
        pending_.remove(0, end + 1);
        Json message;
        try {
            message = Json::parse(line.toStdString());
        } catch (const Json::parse_error&) {
            finish({{"status", "error"}, {"api_calls", Json::array()}, {"error", "unreadable runner output"}});
            return;
        }
        if (message.contains("done")) {
            finish(message["done"]);
            return;
        }
        const auto& call = message["call"];
        Json reply;
        try {
            // A missing or non-string region is passed as an empty string; only AWSFault becomes
            // an error reply, and any other exception leaves this slot.
            reply = {{"response", account_.call(call.value("service", ""), call.value("operation", ""),
                                                call["region"].is_string() ? call["region"].get<std::string>() : "",
                                                call["params"])}};
        } catch (const AWSFault& fault) {
            reply = {{"error", {{"code", fault.code}, {"message", fault.message}}}};
        }
        const auto text = reply.dump() + "\n";
        process_.write(text.data(), static_cast<qint64>(text.size()));
    }
}

void AWSScriptRunner::finish(Json result) {
    if (finished_) return;
    finished_ = true;
    // Closing stdin gives the script end-of-file; done_ is emptied before the call, so even a
    // re-entrant finish cannot call it twice.
    process_.closeWriteChannel();
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(result));
}

}  // namespace kelvo::fakes
