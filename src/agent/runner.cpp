/*
 * Runs programs and changes files for the agent, with the test-mode switch in one place. run wraps
 * runProcess with a transcript, trimmed output and an error text fit for display, whereas
 * runDirect hands the process result through as it is. writeFile and removeFile check the same
 * switch before they touch the disk.
 */
#include "agent/runner.hpp"

#include <unistd.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

// For reading only: arguments are not quoted, so one holding a blank looks like two. The program
// gets the vector itself.
std::string commandText(const std::string& name, const std::vector<std::string>& args) {
    std::string text = name;
    for (const std::string& arg : args) {
        text += ' ';
        text += arg;
    }
    return text;
}

} // namespace

RunResult run(const RunOptions& options, const std::string& name,
              const std::vector<std::string>& args) {
    const std::string text = commandText(name, args);
    // Written before the test-mode check, so the transcript shows the command there as well.
    if (options.progress)
        options.progress->write("$ " + text + "\n");
    if (paths::dryRun()) {
        logf("[test] {}", text);
        return {};
    }
    ProcessOptions process;
    process.env = options.env;
    process.limit = options.limit;
    process.input = options.input;
    if (options.progress)
        process.onOutput = [&](std::string_view piece) { options.progress->write(piece); };
    ProcessResult outcome = runProcess(name, args, process);
    RunResult result;
    result.output = std::string(trimSpace(outcome.output));
    if (outcome.error) {
        // A program that failed silently gets the failure's description as output, so the error
        // never ends in nothing after the name.
        if (result.output.empty())
            result.output = outcome.error->message();
        result.error = Error(fmt::format("{}: {}", name, lastLines(result.output, 6)));
    }
    return result;
}

RunResult runDirect(const DirectOptions& options, const std::string& name,
                    const std::vector<std::string>& args) {
    ProcessOptions process;
    process.capture = options.capture;
    process.limit = options.limit;
    return runProcess(name, args, process);
}

// "a\nb\nc" with n = 2 gives "b | c". A trailing newline yields an empty last piece that counts as
// a line, which is why run trims first.
std::string lastLines(std::string_view text, size_t n) {
    std::vector<std::string_view> pieces;
    for (;;) {
        size_t lf = text.find('\n');
        pieces.push_back(text.substr(0, lf));
        if (lf == std::string_view::npos)
            break;
        text.remove_prefix(lf + 1);
    }
    size_t first = pieces.size() > n ? pieces.size() - n : 0;
    std::string out;
    for (size_t i = first; i < pieces.size(); ++i) {
        if (i > first)
            out += " | ";
        out += pieces[i];
    }
    return out;
}

Result<> writeFile(const std::string& path, std::string_view content, mode_t mode) {
    if (paths::dryRun()) {
        logf("[test] schreibe {} ({} Bytes)", path, content.size());
        return {};
    }
    // The directory must exist first, as the temporary file is created beside the target.
    TRY(makeDirs(dirName(path), 0755));
    AtomicWriteOptions options;
    options.mode = mode;
    options.tempSuffix = ".tmp-" + std::string(build::slug);
    return writeFileAtomic(path, content, options);
}

void removeFile(const std::string& path) {
    if (paths::dryRun()) {
        logf("[test] lösche {}", path);
        return;
    }
    ::unlink(path.c_str());
}

} // namespace zorna::agent
