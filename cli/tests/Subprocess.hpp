// Runs the built pellorin program as a child process with its output captured.
#pragma once

#include "TestSupport.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace clitest {

struct Launch {
    std::filesystem::path workingDirectory;  // empty: the test's own
    std::vector<std::string> environment;    // NAME=value, added to (or replacing in) the test's
    unsigned long openFiles = 0;             // a descriptor limit for the child; 0 keeps ours
    bool interruptIgnored = false;           // start with SIGINT ignored, as a background job
};

struct Finished {
    int status = -1;  // the exit status; -1 when the program did not exit by itself in time
    std::string out;
    std::string err;
};

// Runs pellorin with `arguments` until it exits (at most 20 s, then it is killed).
Finished runPellorin(const std::vector<std::string>& arguments, const Launch& launch = {});

// A pellorin that keeps running; killed (by its pid) when this goes away.
class Serving {
  public:
    explicit Serving(const std::vector<std::string>& arguments, const Launch& launch = {});
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    // Reads standard output until it holds `text` (or the program ends, or the time is up);
    // gives whether it does.
    bool waitForOutput(std::string_view text,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));
    const std::string& out() const { return out_; }
    // Whatever reached standard error so far.
    std::string err();
    // Sends `signal` and waits up to `limit` for the program to end; its wait status, or
    // nothing when it is still running.
    std::optional<int> signalAndWait(int signal, std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
};

// pellorin (or `program`, found on PATH, run in `directory`) with its standard output (and
// error) on a pseudo-terminal 100 columns wide, read by the test through the other end; killed
// by its pid when this goes away. The terminal turns each LF into CR LF.
class OnTerminal {
  public:
    explicit OnTerminal(const std::vector<std::string>& arguments,
                        const std::string& program = PELLORIN_BINARY,
                        const std::filesystem::path& directory = {});
    ~OnTerminal();
    OnTerminal(const OnTerminal&) = delete;
    OnTerminal& operator=(const OnTerminal&) = delete;

    // Reads until the output from `from` on holds `text` (or the program ends, or 20 s pass);
    // gives whether it does.
    bool waitFor(std::string_view text, std::size_t from = 0);
    const std::string& out() const { return out_; }
    // Types `keys` on the terminal, as a person would (Ctrl-C is "\x03").
    void type(std::string_view keys);
    // Reads until the program ends (at most 20 s); its wait status, or nothing.
    std::optional<int> waitForExit();

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string out_;
};

using testsupport::freePort;

}  // namespace clitest
