// The process-wide holder of the one AWS sign-in browser on screen. A sign-in refuses to begin
// while a session is shown, puts its own session here and takes it away when it ends; the main
// window shows whatever session this holds and clears it when dismissed.
#pragma once

#include <QObject>
#include <memory>

#include "KelvoMac/aws/AWSBrowserSession.h"

namespace kelvo {

class EmbeddedAWSBrowserPresenter : public QObject {
    Q_OBJECT
public:
    static EmbeddedAWSBrowserPresenter& shared();

    const std::shared_ptr<AWSBrowserSession>& session() const { return session_; }
    // Notifies sessionChanged only when another object (or none) is set.
    void setSession(std::shared_ptr<AWSBrowserSession> session);

Q_SIGNALS:
    void sessionChanged();

private:
    using QObject::QObject;
    std::shared_ptr<AWSBrowserSession> session_;
};

}  // namespace kelvo
