#include "KelvoMac/aws/EmbeddedAWSBrowserPresenter.h"

namespace kelvo {

EmbeddedAWSBrowserPresenter& EmbeddedAWSBrowserPresenter::shared() {
    static auto* presenter = new EmbeddedAWSBrowserPresenter();  // lives as long as the process
    return *presenter;
}

void EmbeddedAWSBrowserPresenter::setSession(std::shared_ptr<AWSBrowserSession> session) {
    if (session == session_) return;
    session_ = std::move(session);
    Q_EMIT sessionChanged();
}

}  // namespace kelvo
