// Users and groups that live as long as a test (root only): system accounts with names unique to
// the run, made with groupadd and useradd and removed again at the end, so a test can act as a
// member of the service's group the way a real one is set up.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::tunnel::testing {

namespace accounts {

// Runs an account command; the account files may be locked a moment by another test's command.
inline bool run(const std::string& command) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A name no other run uses at the same time.
inline std::string uniqueName(const std::string& tag) {
    return "kelvo-" + std::to_string(::getpid()) + "-" + tag;
}

}  // namespace accounts

// A system group.
class TestGroup {
public:
    explicit TestGroup(const std::string& tag = "g") : name_(accounts::uniqueName(tag)) {
        if (::getgrnam(name_.c_str())) accounts::run("groupdel " + name_);  // left by a killed run
        if (!accounts::run("groupadd --system " + name_)) return;
        if (const group* entry = ::getgrnam(name_.c_str())) gid_ = entry->gr_gid;
    }
    ~TestGroup() {
        if (gid_ && !accounts::run("groupdel " + name_)) ADD_FAILURE() << "groupdel " << name_;
    }
    TestGroup(const TestGroup&) = delete;
    TestGroup& operator=(const TestGroup&) = delete;

    bool made() const { return gid_.has_value(); }
    const std::string& name() const { return name_; }
    gid_t gid() const { return gid_.value_or(static_cast<gid_t>(-1)); }

private:
    std::string name_;
    std::optional<gid_t> gid_;
};

// A system user without home or shell: its primary group is `primaryGroup` (or one of its own
// when none), and the group database lists it in `supplementaryGroups`.
class TestUser {
public:
    TestUser(const std::string& tag, const std::optional<std::string>& primaryGroup,
             const std::vector<std::string>& supplementaryGroups = {})
        : name_(accounts::uniqueName(tag)) {
        if (::getpwnam(name_.c_str())) accounts::run("userdel " + name_);  // left by a killed run
        std::string command = "useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " +
                              (primaryGroup ? "--gid " + *primaryGroup : std::string("--user-group"));
        std::string list;
        for (const auto& g : supplementaryGroups) list += (list.empty() ? "" : ",") + g;
        if (!list.empty()) command += " --groups " + list;
        if (!accounts::run(command + " " + name_)) return;
        if (const passwd* entry = ::getpwnam(name_.c_str())) {
            uid_ = entry->pw_uid;
            gid_ = entry->pw_gid;
        }
    }
    ~TestUser() {
        if (uid_ && !accounts::run("userdel " + name_)) ADD_FAILURE() << "userdel " << name_;
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool made() const { return uid_.has_value(); }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_.value_or(static_cast<uid_t>(-1)); }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    std::optional<uid_t> uid_;
    gid_t gid_ = static_cast<gid_t>(-1);
};

// The groups a login gives the uid: those the group database gives its user, or the gid alone
// for a uid without a user entry. Looked up before a fork, so the child only makes system calls.
inline std::vector<gid_t> loginGroups(uid_t uid, gid_t gid) {
    const passwd* entry = ::getpwuid(uid);
    if (!entry) return {gid};
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(entry->pw_name, gid, groups.data(), &count) < 0)
        groups.resize(static_cast<std::size_t>(count) + 64);
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

// Takes the identity in this process.
inline bool becomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// Runs `body` in a child process as the uid and gid, with the groups of a login; returns its exit
// status, 100 when the identity could not be taken, 101 when it did not exit normally.
inline int runAs(uid_t uid, gid_t gid, const std::function<int()>& body) {
    const auto groups = loginGroups(uid, gid);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!becomeUser(uid, gid, groups)) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

inline int runAs(const TestUser& user, const std::function<int()>& body) {
    return runAs(user.uid(), user.gid(), body);
}

}  // namespace kelvo::tunnel::testing
