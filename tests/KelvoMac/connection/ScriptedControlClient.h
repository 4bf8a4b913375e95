// A control client whose server the test scripts: reads return `session`; a start, an end and a
// deletion change it as the backend would; any operation can be held until the test releases it,
// or made to fail; live-status snapshots are pushed by the test. No network.
#pragma once

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KelvoMac/api/ControlClient.h"
#include "Platform/app/Completion.h"
#include "Platform/core/Clock.h"
#include "Platform/core/Errors.h"

namespace kelvo::connectiontest {

class ScriptedControlClient final : public ControlClient {
public:
    ScriptedControlClient(const Clock& clock, std::string inlineBlocks)
        : clock_(clock), blocks_(std::move(inlineBlocks)) {}

    // --- the script ---
    ServerSession session = ServerSession::off();
    std::optional<bool> live = true;
    std::string address = "198.51.100.7";
    bool credentialsWithStart = false;
    std::map<std::string, int> calls;
    std::vector<std::string> startIDs;
    std::vector<std::string> endedSessions;

    // Holds every later call of `operation` until release(operation).
    void hold(const std::string& operation) { held_.insert(operation); }
    void release(const std::string& operation) {
        held_.erase(operation);
        auto gates = std::move(gates_[operation]);
        gates_.erase(operation);
        for (auto& gate : gates) gate->resolve();
    }
    bool waiting(const std::string& operation) const {
        auto it = gates_.find(operation);
        return it != gates_.end() && !it->second.empty();
    }
    // Every later call of `operation` fails with `error` (until cleared with nullptr).
    void fail(const std::string& operation, std::exception_ptr error) {
        if (error)
            failures_[operation] = std::move(error);
        else
            failures_.erase(operation);
    }
    // A snapshot for the live channel; the server's state becomes it too.
    void push(ServerSession snapshot) {
        session = snapshot;
        if (liveWaiter_) {
            auto waiter = std::move(liveWaiter_);
            liveWaiter_.reset();
            waiter->resolve(std::move(snapshot));
        } else {
            pushed_.push_back(std::move(snapshot));
        }
    }
    bool liveWaiting() const { return liveWaiter_ != nullptr; }

    // The server's session in the given state, this device joined, a newer revision.
    ServerSession next(ServerState state, std::string desired = "on") {
        ServerSession s(std::string("S1"), state, std::move(desired), "us-west-2");
        s.revision = ++revision_;
        s.joined = true;
        s.activeDevices = 1;
        s.expiresAt = clock_.now() + 3600;
        if (state == ServerState::ready) s.publicIp = address;
        return s;
    }
    SessionCredentials credentialsFor(const ServerSession& s) const {
        return SessionCredentials(s.sessionId.value_or(""), "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
                                  s.expiresAt.value_or(clock_.now() + 3600), blocks_, s.publicIp.value_or(address));
    }

    // --- ControlClient ---
    QCoro::Task<ServerSession> currentSession(CancellationToken token = {}) override {
        co_await gate("currentSession", token);
        co_return ServerSession(session);
    }
    std::optional<bool> liveSupported() const override { return live; }
    QCoro::Task<ServerSession> refreshLiveStatus(CancellationToken token = {}) override {
        ++calls["refreshLiveStatus"];
        if (live == false) co_return co_await currentSession(token);
        if (!pushed_.empty()) {
            auto s = pushed_.front();
            pushed_.pop_front();
            co_return s;
        }
        auto waiter = std::make_shared<Completion<ServerSession>>();
        liveWaiter_ = waiter;
        co_return co_await waiter->wait(token);
    }
    void stopLiveUpdates() override {
        ++calls["stopLiveUpdates"];
        if (liveWaiter_) {
            auto waiter = std::move(liveWaiter_);
            liveWaiter_.reset();
            waiter->fail(CancellationError());
        }
        pushed_.clear();
    }
    QCoro::Task<> startLiveUpdates(CancellationToken token = {}) override { co_await gate("startLiveUpdates", token); }
    QCoro::Task<std::vector<VPNLocation>> fetchLocations(CancellationToken token = {}) override {
        co_await gate("fetchLocations", token);
        co_return std::vector<VPNLocation>{VPNLocation::oregon()};
    }
    QCoro::Task<ConnectionStart> startSession(std::string startId, std::string region,
                                              CancellationToken token = {}) override {
        startIDs.push_back(startId);
        co_await gate("startSession", token);
        auto s = next(credentialsWithStart ? ServerState::ready : ServerState::starting);
        s.region = region;
        session = s;
        ConnectionStart reply{s, std::nullopt};
        if (credentialsWithStart) reply.credentials = credentialsFor(s);
        co_return reply;
    }
    QCoro::Task<ServerSession> endSession(std::string sessionId, CancellationToken token = {}) override {
        endedSessions.push_back(sessionId);
        co_await gate("endSession", token);
        auto s = next(ServerState::stopping, "off");
        s.joined = false;
        s.activeDevices = 0;
        session = s;
        co_return s;
    }
    QCoro::Task<ServerSession> deleteServer(std::string, CancellationToken token = {}) override {
        co_await gate("deleteServer", token);
        auto s = next(ServerState::deleting, "off");
        session = s;
        co_return s;
    }
    QCoro::Task<std::optional<SessionCredentials>> fetchSessionCredentials(std::string,
                                                                           CancellationToken token = {}) override {
        co_await gate("fetchSessionCredentials", token);
        co_return std::optional<SessionCredentials>(credentialsFor(session));
    }
    QCoro::Task<ServerSession> switchLocation(std::string, std::string, std::string, CancellationToken = {}) override {
        throw KelvoError("not scripted");
    }
    QCoro::Task<std::optional<SessionCredentials>> fetchSwitchCredentials(std::string,
                                                                          CancellationToken = {}) override {
        throw KelvoError("not scripted");
    }
    QCoro::Task<ServerSession> commitSwitch(std::string, CancellationToken = {}) override {
        throw KelvoError("not scripted");
    }
    QCoro::Task<ServerSession> cancelSwitch(std::string, CancellationToken = {}) override {
        throw KelvoError("not scripted");
    }

private:
    QCoro::Task<> gate(std::string operation, CancellationToken token) {
        ++calls[operation];
        if (held_.count(operation)) {
            auto gate = std::make_shared<Completion<>>();
            gates_[operation].push_back(gate);
            co_await gate->wait(token);
        }
        if (auto it = failures_.find(operation); it != failures_.end()) std::rethrow_exception(it->second);
    }

    const Clock& clock_;
    std::string blocks_;
    std::int64_t revision_ = 0;
    std::set<std::string> held_;
    std::map<std::string, std::vector<std::shared_ptr<Completion<>>>> gates_;
    std::map<std::string, std::exception_ptr> failures_;
    std::deque<ServerSession> pushed_;
    std::shared_ptr<Completion<ServerSession>> liveWaiter_;
};

}  // namespace kelvo::connectiontest
