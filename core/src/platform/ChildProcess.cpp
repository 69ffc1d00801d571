/*
 * Spawns a helper with its output on a pipe, reads that pipe until end of file, the deadline or
 * the size cap, then reaps the child and turns its wait status into the result. A result returned
 * early has no status and no output, so a failed setup looks the same as a killed program.
 */
#include "platform/ChildProcess.hpp"

#include "config.h"
#include "transfercore/UniqueFd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace transfercore::sys {

namespace {

// Above the descriptors the child is given (0 to 3), so the file actions below never overwrite
// one source with another.
constexpr int spareFloor = 10;

// The copy is close-on-exec, so the child keeps only what dup2 puts on 1 and 3, since dup2 clears
// that flag on the new number.
UniqueFd spare(int fd) {
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, spareFloor));
}

bool makePipe(UniqueFd& read, UniqueFd& write) {
    int ends[2];
#if PELLORIN_HAVE_PIPE2
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
#else
    if (::pipe(ends) != 0) return false;
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
#endif
    read = UniqueFd(ends[0]);
    write = UniqueFd(ends[1]);
    return true;
}

// Poll takes an int and waits forever on a negative one, so a passed deadline becomes 0 and a
// distant one INT_MAX. Fractions are cut: 1.9 ms left gives 1.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

ChildOutput runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment, int input,
                     std::chrono::steady_clock::time_point deadline, std::size_t maxOutput) {
    ChildOutput result;
    UniqueFd readEnd, writeEnd;
    if (!makePipe(readEnd, writeEnd)) return result;
    const UniqueFd inputCopy = spare(input);
    UniqueFd writeCopy = spare(writeEnd.get());
    // The copy replaces the original, leaving one write end here to close after the spawn; any
    // left open would keep the read loop from seeing end of file.
    writeEnd = UniqueFd();
    if (!inputCopy || !writeCopy) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeCopy.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, inputCopy.get(), 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The server ignores SIGPIPE; a helper whose reader went away should simply end.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    // An empty mask, so signals blocked in the calling thread are not blocked in the helper.
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Nothing of the user's environment steers the helper's libraries.
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno, and pid means something only when it
    // is 0.
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Only the child holds the write end now: its exit is the end of the output.
    writeCopy = UniqueFd();
    if (spawned != 0) return result;

    bool killed = false;
    char buffer[65536];
    for (;;) {
        pollfd ready{readEnd.get(), POLLIN, 0};
        const int waited = ::poll(&ready, 1, millisecondsUntil(deadline));
        if (waited < 0 && errno == EINTR) continue;
        // Zero means the deadline passed with nothing to read; a negative value here is a poll
        // failure other than an interruption. Both end the child.
        if (waited <= 0) {
            killed = true;
            break;
        }
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Checked before appending, so the output never exceeds the cap: with a cap of 100 and 90
        // bytes held, 10 more are kept but 11 kill the program.
        if (result.output.size() + static_cast<std::size_t>(n) > maxOutput) {
            killed = true;
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    // Not yet reaped, so the pid is still this child's and no other process's.
    if (killed) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!killed && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    // Partial output is dropped when there is no exit status; a nonzero exit keeps its output.
    if (!result.status) result.output.clear();
    return result;
}

}  // namespace transfercore::sys
