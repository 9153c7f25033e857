/*
 * Runs a program through posix_spawnp with its standard output on a pipe, then reads that pipe
 * under one overall deadline and an output cap before reaping the program. The child leads a new
 * process group whose id equals its pid, so kill(-pid) reaches everything it started. On a
 * timeout, a poll failure or too much output, the group is killed and reaped before the error
 * returns.
 */
#include "panel/proxypanel/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarvex::panel::proxypanel {
namespace {

// Owns one descriptor and closes it when it goes out of scope, so every early return closes both
// pipe ends.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

int waitFor(pid_t pid) {
    int status = 0;
    // Retries only on EINTR; the result is the raw wait status, to be read with WIFEXITED and
    // WEXITSTATUS.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

Result<CommandResult> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                 std::size_t maxOutput) {
    if (argv.empty()) return fail(Error("run command: no program"));
    const std::string& program = argv.front();
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child, except for the copy that dup2 places on its
    // standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errorf("run {}: pipe: {}", program, std::strerror(errno)));
    Fd readEnd{fds[0]}, writeEnd{fds[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that a timeout kills the pipeline's children too.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // SIGPIPE is reset to its default and the signal mask is emptied, because ignored signals and
    // the mask otherwise carry over from the caller into the child.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself rather than setting errno.
    if (rc != 0) return fail(errorf("run {}: {}", program, std::strerror(rc)));
    // The parent's write end must close; otherwise read never sees the end of output and every run
    // ends in the timeout.
    writeEnd.reset();

    CommandResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string problem;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            problem = fmt::format("timed out after {} ms", timeout.count());
            break;
        }
        pollfd p{readEnd.fd, POLLIN, 0};
        // Each wait is capped at 1000 ms: with 3500 ms left it waits 1000 ms, then checks the
        // deadline again.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = fmt::format("poll: {}", std::strerror(errno));
            break;
        }
        if (n == 0) continue;
        ssize_t got = ::read(readEnd.fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // end of output (or an error: treat as the end)
        // The cap is checked before appending. With a 65536-byte cap, 63000 bytes held and 4096
        // more read, the total of 67096 fails the run.
        if (result.output.size() + static_cast<size_t>(got) > maxOutput) {
            problem = fmt::format("output exceeds {} bytes", maxOutput);
            break;
        }
        result.output.append(buf, static_cast<size_t>(got));
    }
    if (!problem.empty()) {
        ::kill(-pid, SIGKILL);
        waitFor(pid);
        return fail(errorf("run {}: {}", program, problem));
    }
    // Output closed: wait (bounded) for the program to end without reaping it yet, so that its
    // group id cannot be reused before the group is killed.
    for (;;) {
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid) break;
        if (r < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            waitFor(pid);
            return fail(errorf("run {}: timed out after {} ms", program, timeout.count()));
        }
        ::usleep(5000);
    }
    ::kill(-pid, SIGKILL);  // children that outlive it
    // The program is reaped only after its group has been killed; a program ended by a signal
    // yields an exit status of -1.
    int status = waitFor(pid);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace tarvex::panel::proxypanel
