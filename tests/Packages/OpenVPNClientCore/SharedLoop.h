// An event loop on a thread of its own, as a host gives one to a session (its packet queue, say):
// the loop keeps running after the session leaves it, for the host's other work.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace openvpn::testing {

class SharedLoop {
public:
    // first: runs on the loop's thread before the loop (entering a network namespace, say).
    explicit SharedLoop(std::function<void()> first = {}) : context_(std::make_shared<asio::io_context>(1)) {
        guard_.emplace(context_->get_executor());
        std::promise<std::thread::id> started;
        auto id = started.get_future();
        thread_ = std::thread([this, first = std::move(first), &started] {
            if (first) first();
            started.set_value(std::this_thread::get_id());
            context_->run();
        });
        id_ = id.get();
    }
    ~SharedLoop() {
        guard_.reset();
        thread_.join();
    }
    SharedLoop(const SharedLoop&) = delete;
    SharedLoop& operator=(const SharedLoop&) = delete;

    std::shared_ptr<asio::io_context> context() const { return context_; }
    std::thread::id threadId() const { return id_; }

    // Whether work posted now runs within the limit: the loop is not held up.
    bool answersWithin(std::chrono::milliseconds limit) {
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        asio::post(*context_, [ran] { ran->set_value(); });
        return done.wait_for(limit) == std::future_status::ready;
    }

private:
    std::shared_ptr<asio::io_context> context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
    std::thread::id id_;
};

}  // namespace openvpn::testing
