// Runs a piece of a test in a forked child as an unprivileged user, the way
// another user's process (or one under that user's limits) would meet the
// library. As root the child becomes "nobody"; otherwise it keeps its own ids.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace velmo::testing {

// `body`'s return value is the child's exit status (0: passed). With `nproc`
// the child runs under that RLIMIT_NPROC (root would ignore it). A child that
// does not end within `limit` is killed and gives -2; any other trouble gives a
// negative value or the child's own code.
inline int run_unprivileged(const std::function<int()>& body,
                            std::optional<rlim_t> nproc = std::nullopt,
                            std::chrono::seconds limit = std::chrono::seconds(20)) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) return -1;
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (getuid() == 0 && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(90);
        if (nproc) {
            rlimit lim{*nproc, *nproc};
            if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(91);
        }
        _exit(body());
    }
    if (pid < 0) return -1;
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

}  // namespace velmo::testing
