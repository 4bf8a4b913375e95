// The bound on answering another program's rewrites of resolv.conf while a tunnel holds it: the
// tunnel's servers are put back at most `bound` times within a window of `length` (a program
// that rewrites in reply would otherwise keep both writing for ever). A rewrite past the bound is
// left in place until the window ends; then the file is looked at again and a new window starts
// with its put-back, so a program that keeps rewriting costs at most the bound's writes per window.
#pragma once

#include <cstddef>
#include <optional>

#include "Platform/core/Clock.h"

namespace kelvo::tunnel::linuxnet {

class RewriteWindow {
public:
    using Duration = Clock::Duration;
    enum class Answer {
        putBack,  // put the tunnel's servers back
        pause,    // the bound is reached: leave the file until end(), and say so
        paused,   // leave the file until end(), said already
    };

    RewriteWindow(std::size_t bound, Duration length) : bound_(bound), length_(length) {}

    // Another program changed the file at `now`.
    Answer rewritten(Duration now);
    // When the paused window ends.
    Duration end() const { return start_.value_or(Duration::zero()) + length_; }
    // The pause is over at `now`. `puttingBack`: the file is not the service's (the program went
    // on rewriting through the pause) and is put back now, which opens the next window.
    void ended(Duration now, bool puttingBack);
    // Rewrites seen in this window.
    std::size_t rewrites() const { return rewrites_; }
    // The window follows a pause: its put-backs are told by its own line at the bound, not one
    // by one.
    bool followsPause() const { return followsPause_; }
    void reset();

private:
    const std::size_t bound_;
    const Duration length_;
    std::optional<Duration> start_;
    std::size_t putBacks_ = 0;
    std::size_t rewrites_ = 0;
    bool paused_ = false;
    bool followsPause_ = false;
};

}  // namespace kelvo::tunnel::linuxnet
