// Runs an external program with a time limit and a bound on what it may print.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvex::panel::proxypanel {

// How a program ended and what it wrote on standard output.
struct CommandResult {
    int exitStatus = -1;  // the exit status, or -1 when a signal ended it
    std::string output;
};

// Runs `argv` (argv[0] looked up in PATH) with standard input and error on /dev/null, and waits.
// Fails when it cannot start, runs past `timeout` or prints more than `maxOutput` bytes; the
// program and everything it started are killed then.
Result<CommandResult> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                 std::size_t maxOutput);

}  // namespace tarvex::panel::proxypanel
