#include "Platform/tunnel/linux/RewriteWindow.h"

namespace kelvo::tunnel::linuxnet {

RewriteWindow::Answer RewriteWindow::rewritten(Duration now) {
    if (paused_) {
        ++rewrites_;
        return Answer::paused;
    }
    if (start_ && now - *start_ >= length_) reset();
    if (!start_) start_ = now;
    ++rewrites_;
    if (putBacks_ >= bound_) {
        paused_ = true;
        return Answer::pause;
    }
    ++putBacks_;
    return Answer::putBack;
}

void RewriteWindow::ended(Duration now, bool puttingBack) {
    reset();
    if (!puttingBack) return;
    start_ = now;
    putBacks_ = 1;
    followsPause_ = true;
}

void RewriteWindow::reset() {
    start_.reset();
    putBacks_ = 0;
    rewrites_ = 0;
    paused_ = false;
    followsPause_ = false;
}

}  // namespace kelvo::tunnel::linuxnet
