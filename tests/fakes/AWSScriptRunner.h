// Runs one AWS script in a real python3 process (aws-script-runner.py) whose call_boto3 is served
// from a FakeAWSAccount, so that what reaches the account is exactly what the script says. Ends
// with the tool's structured result: {"status", "api_calls", "return_value" or "error"}.
#pragma once

#include <QObject>
#include <QProcess>
#include <functional>
#include <nlohmann/json.hpp>

namespace kelvo::fakes {

class FakeAWSAccount;

class AWSScriptRunner : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(nlohmann::ordered_json structuredResult)>;

    // Starts python3 at once; `done` is called once, from the event loop. A process that dies
    // without a result ends with status "error".
    AWSScriptRunner(FakeAWSAccount& account, const std::string& code, Done done, QObject* parent = nullptr);
    ~AWSScriptRunner() override;

    // The python3 that runs the scripts.
    static QString interpreter();
    // The runner script in the source tree.
    static QString runnerPath();

private:
    void readLines();
    void finish(nlohmann::ordered_json result);

    FakeAWSAccount& account_;
    Done done_;
    QProcess process_;
    QByteArray pending_;
    bool finished_ = false;
};

}  // namespace kelvo::fakes
