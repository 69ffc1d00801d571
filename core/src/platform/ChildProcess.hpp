// Internal to TransferCore. Running a helper program on one open descriptor under a deadline:
// the program gets that descriptor as fd 3, its standard output is read here, and nothing else
// of this process reaches it (every descriptor here is close-on-exec, and its environment is only
// what the caller names).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace transfercore::sys {

struct ChildOutput {
    // The exit status, or nothing when the program was killed (by a signal, by the deadline, or
    // for writing more than allowed) or could not be started.
    std::optional<int> status;
    std::string output;
};

// Starts `program` with `arguments` (argv[1] on) and `environment` ("NAME=value" each, nothing
// else of this process's), `input` as its fd 3 and /dev/null as its
// standard input and error, and collects its standard output until it ends. A program still
// running at `deadline`, or whose output passes `maxOutput` bytes, is killed with SIGKILL and
// reaped before this returns. Any thread.
ChildOutput runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment, int input,
                     std::chrono::steady_clock::time_point deadline, std::size_t maxOutput);

}  // namespace transfercore::sys
