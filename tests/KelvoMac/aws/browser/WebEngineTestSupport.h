// What a test binary of the real web engine needs before its first page: one QApplication whose
// widgets share their GL contexts with the engine's, and a private HOME whose NSS database trusts
// the test CA (the engine reads it when it starts; nothing in the product accepts an untrusted
// certificate).
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QDialog;

namespace kelvo {
class EmbeddedAWSBrowserPresentation;
}

namespace kelvo::browsertest {

// Makes a new HOME with an NSS database trusting the CA in `caPath` and points HOME at it.
void trustInWebEngine(const QString& caPath);

// The binary's main: the application, then `beforeEngine` (trust, proxy), then every test.
int runWebEngineTests(int argc, char** argv, const std::function<void()>& beforeEngine);

// The folder of the test's pictures: KELVO_TEST_ARTIFACTS, else artifacts/ in the working folder.
QString artifactDir();

// The sign-in windows of a whole-flow test: the product's presentation over the shared presenter,
// counting each window as it appears and saving its picture in artifactDir() as `screenshot`.
class SignInWindows {
public:
    explicit SignInWindows(QString screenshot);
    ~SignInWindows();  // takes any session off the presenter before the presentation goes
    int shown() const { return shown_; }
    QDialog* dialog() const;

private:
    QString screenshot_;
    std::unique_ptr<EmbeddedAWSBrowserPresentation> presentation_;
    QObject watch_;
    int shown_ = 0;
};

}  // namespace kelvo::browsertest
