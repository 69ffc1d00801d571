/*
 * Starts programs as child processes and collects what they write, over two pipes or over one
 * pseudo-terminal. For the pipes, spawn() forks and pump() moves bytes into strings until a
 * condition, the end or a deadline; runPellorin() does this once to the end, while Serving keeps
 * the child between calls. OnTerminal forks by itself and reads the terminal's single stream.
 * Output is read only inside the calls that wait or fetch it, so a child that writes a lot between
 * them can block. A child is reaped once, and its pid is not signalled after that.
 */
#include "Subprocess.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this array. A null pointer ends it, which the loop in
// spawn() relies on.
extern char** environ;

namespace clitest {

namespace {

// The read ends of the child's two pipes and its pid. Nothing here cleans up by itself: whoever
// takes it must close both and reap the child.
struct Child {
    pid_t pid;
    int out;
    int err;
};

// Everything the child needs is prepared before fork(): after it only async-signal-safe calls.
Child spawn(const std::vector<std::string>& arguments, const Launch& launch) {
    std::vector<std::string> argumentTexts{PELLORIN_BINARY};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environmentTexts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto& extra : launch.environment) {
            // The name keeps its '=', so "HOME=/tmp" replaces "HOME=..." but not "HOMEDIR=...".
            // Each extra must therefore hold an '='.
            const auto name = extra.substr(0, extra.find('=') + 1);
            if (text.starts_with(name)) replaced = true;
        }
        if (!replaced) environmentTexts.emplace_back(text);
    }
    environmentTexts.insert(environmentTexts.end(), launch.environment.begin(),
                            launch.environment.end());
    // These point into the strings above, so neither list of texts may change from here until
    // execve. Both arrays need the closing null.
    std::vector<char*> argv, envp;
    for (auto& text : argumentTexts) argv.push_back(text.data());
    for (auto& text : environmentTexts) envp.push_back(text.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string directory = launch.workingDirectory.string();

    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    // dup2 does not copy this flag, so the child keeps just its standard output and error. Without
    // it a child started later would inherit these ends, and a pipe whose write end stays open
    // elsewhere never reports its end.
    for (const int fd : {out[0], out[1], err[0], err[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // _exit skips the exit handlers and stream buffers copied from the test. 125, 126 and 127
        // tell a failed set-up from the program's own result.
        if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
        // An ignored signal stays ignored across execve, whereas a handler would be reset.
        if (launch.interruptIgnored) ::signal(SIGINT, SIG_IGN);
        if (launch.openFiles > 0) {
            // Sets the soft and the hard limit together, so the child cannot simply raise the soft
            // one again.
            const rlimit limit{launch.openFiles, launch.openFiles};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // With the parent's write ends closed, a read end reaches its end once the child and its
    // descendants have let go of theirs.
    return {pid, out[0], err[0]};
}

// Appends what `fd` has to `into`; gives false at its end or on an error.
bool drain(int fd, std::string& into) {
    // One read for each call, so it does not block after poll has reported the descriptor. An
    // interrupted read adds nothing but counts as still open.
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && errno == EINTR);
}

// Reads from both descriptors until `done()`, both end, or the time is up; looks at least once.
template <typename Done>
void pump(int& outFd, int& errFd, std::string& out, std::string& err,
          std::chrono::steady_clock::time_point deadline, Done done) {
    while ((outFd >= 0 || errFd >= 0) && !done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // poll passes over negative descriptors, so a side that has ended keeps its place as -1.
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        // Past the deadline the timeout is 0: what is already waiting is still taken, and the
        // first poll that finds nothing ends the loop.
        const int ready = ::poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        // Any event leads to a read, since a hang-up may come without POLLIN and only the read
        // shows the end.
        if (outFd >= 0 && fds[0].revents != 0 && !drain(outFd, out)) {
            ::close(outFd);
            outFd = -1;
        }
        if (errFd >= 0 && fds[1].revents != 0 && !drain(errFd, err)) {
            ::close(errFd);
            errFd = -1;
        }
    }
}

}  // namespace

Finished runPellorin(const std::vector<std::string>& arguments, const Launch& launch) {
    Child child = spawn(arguments, launch);
    Finished finished;
    pump(child.out, child.err, finished.out, finished.err,
         std::chrono::steady_clock::now() + std::chrono::seconds(20), [] { return false; });
    // pump() closes a pipe at its end and sets it to -1, so one still open here means the 20
    // seconds ran out.
    bool timedOut = child.out >= 0 || child.err >= 0;
    if (timedOut) ::kill(child.pid, SIGKILL);
    if (child.out >= 0) ::close(child.out);
    if (child.err >= 0) ::close(child.err);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program that was killed or died by a signal keeps the status -1.
    if (!timedOut && WIFEXITED(status)) finished.status = WEXITSTATUS(status);
    return finished;
}

Serving::Serving(const std::vector<std::string>& arguments, const Launch& launch) {
    const Child child = spawn(arguments, launch);
    pid_ = child.pid;
    outFd_ = child.out;
    errFd_ = child.err;
}

Serving::~Serving() {
    // Once reaped, the pid may belong to another process, so it is killed only while
    // signalAndWait() has not seen it end.
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

// Searches all output since the start, so text that came earlier is found at once. Standard error
// is read along with it, or a full pipe there could stop the program.
bool Serving::waitForOutput(std::string_view text, std::chrono::milliseconds limit) {
    pump(outFd_, errFd_, out_, err_, std::chrono::steady_clock::now() + limit,
         [&] { return out_.find(text) != std::string::npos; });
    return out_.find(text) != std::string::npos;
}

std::optional<int> Serving::signalAndWait(int signal, std::chrono::milliseconds limit) {
    if (ended_) return std::nullopt;
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // Asks without blocking every 10 ms. The deadline is checked after the question, so even a
        // limit of 0 looks once.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            ended_ = true;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Serving::err() {
    // A deadline of now takes what has arrived without waiting for more; standard output gathered
    // on the way goes to out_.
    pump(outFd_, errFd_, out_, err_, std::chrono::steady_clock::now(), [] { return false; });
    return err_;
}

OnTerminal::OnTerminal(const std::vector<std::string>& arguments, const std::string& program,
                       const std::filesystem::path& directory) {
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    // The child gets the terminal as its controlling one, which is why a typed Ctrl-C can reach it
    // as SIGINT. The arguments are built beforehand, leaving little to do after the fork.
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
        if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

void OnTerminal::type(std::string_view keys) {
    if (::write(master_, keys.data(), keys.size()) < 0) return;
}

std::optional<int> OnTerminal::waitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Marks the child as reaped, so the destructor does not signal a pid that may be in
            // use again.
            pid_ = -1;
            // What it wrote last is still in the terminal.
            char buffer[4096];
            pollfd ready{master_, POLLIN, 0};
            while (::poll(&ready, 1, 0) > 0) {
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                // On Linux, reading the master fails once the other side is closed, so an error
                // here is the normal end.
                if (n <= 0) break;
                out_.append(buffer, static_cast<std::size_t>(n));
            }
            return status;
        }
        pollfd ready{master_, POLLIN, 0};
        // Reads while it waits, so a full terminal cannot keep the program from ending; at most
        // 100 ms pass before the next look at the child.
        if (::poll(&ready, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) out_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return std::nullopt;
}

OnTerminal::~OnTerminal() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

bool OnTerminal::waitFor(std::string_view text, std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Looks through the gathered output again after each read, so text split between two reads is
    // still found.
    while (out_.size() < from || out_.find(text, from) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{master_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        out_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace clitest
