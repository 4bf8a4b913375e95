// Real users of the machine for the length of a test: a system account with a group of its own as
// its primary group and the service's test group as a supplementary one, as an administrator
// admits a desktop user ("usermod -aG"). The service sees them as it sees any member: by uid,
// with a user entry whose groups hold its group. Needs root.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace kelvo {

class TestUser {
public:
    // `name` is unique for the run (the test's process id in it); one left by a killed run goes.
    TestUser(std::string name, const std::string& group) : name_(std::move(name)) {
        if (std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str()) != 0) {
        }  // none left by a killed run
        const std::string add =
            "useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
            "--user-group --groups " +
            group + " " + name_ + " >/dev/null";
        if (std::system(add.c_str()) != 0) return;
        const passwd* entry = ::getpwnam(name_.c_str());
        const struct group* shared = ::getgrnam(group.c_str());
        if (!entry || !shared) return;
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        group_ = shared->gr_gid;
        made_ = true;
    }
    ~TestUser() {
        if (made_ && std::system(("userdel " + name_).c_str()) != 0) {
        }
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool made() const { return made_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Takes the user's identity in this process (its own group and the service's); false when it
    // cannot. Reads no user database, so it is safe in a forked child.
    bool become() const {
        const gid_t groups[] = {gid_, group_};
        return made_ && ::setgroups(2, groups) == 0 && ::setgid(gid_) == 0 && ::setuid(uid_) == 0;
    }

    // Runs `body` in a child process as the user; its exit status, 100 when the identity could not
    // be taken, 101 when it did not exit normally.
    int run(const std::function<int()>& body) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!become()) ::_exit(100);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
    }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    gid_t group_ = 0;
    bool made_ = false;
};

}  // namespace kelvo
