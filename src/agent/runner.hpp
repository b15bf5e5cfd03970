#pragma once
// Running programs and replacing files on the agent's behalf. In test mode (paths::dryRun) every
// function but runDirect only logs a "[test] …" line and reports success.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"

namespace zorna::agent {

// Receives a command's transcript while it runs ("$ command\n", then the output as it arrives).
// Called from the runner's thread, one piece at a time.
class ProgressWriter {
public:
    virtual ~ProgressWriter() = default;
    virtual void write(std::string_view piece) = 0;
};

struct RunOptions {
    ProgressWriter* progress = nullptr;
    std::vector<std::string> env; // NAME=value entries that replace inherited ones
    std::chrono::seconds limit{1800};
    // Standard input (ProcessOptions::input); never part of the transcript or a test-mode line.
    std::optional<std::string> input;
};

// run's output is standard output and error in arrival order, trimmed; its error names the
// program and ends in the output's last lines.
using RunResult = ProcessResult;

// Runs `name` (looked up with findProgram when it has no slash) with `args`, never through a
// shell, and writes its transcript to the options' progress.
RunResult run(const RunOptions& options, const std::string& name,
              const std::vector<std::string>& args);
inline RunResult run(const std::string& name, const std::vector<std::string>& args) {
    return run(RunOptions{}, name, args);
}

// For the few calls that must see the real system also in test mode (service-manager queries):
// always starts the program, writes no transcript and logs nothing. The output is untrimmed;
// the error text is only the failure's description ("exit status 1", "signal: killed", or why
// the program could not start), without the name in front.
struct DirectOptions {
    Capture capture = Capture::both;           // what reaches `output`; the rest is discarded
    std::optional<std::chrono::seconds> limit; // none: wait as long as it takes
};
RunResult runDirect(const DirectOptions& options, const std::string& name,
                    const std::vector<std::string>& args);

// The last n lines of text joined by " | ".
std::string lastLines(std::string_view text, size_t n);

// Replaces path in one step through path + ".tmp-" + slug, created with mode; creates the parent
// directories (0755) first.
Result<> writeFile(const std::string& path, std::string_view content, mode_t mode);
// Removes path; every failure is ignored.
void removeFile(const std::string& path);

} // namespace zorna::agent
