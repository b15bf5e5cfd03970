// Entry point: logger, panel.env, then the command table.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "commands.hpp"
#include "core/log.hpp"
#include "paths/paths.hpp"

namespace zorna::cmd {

std::string versionLine() {
    return fmt::format("{} {} (Stand {})\n", build::displayName, build::version, build::level);
}

} // namespace zorna::cmd

namespace {

using namespace zorna;
using cmd::versionLine;

// Builds the whole text before one write. The synopsis is padded to 30 columns so the descriptions
// line up: "version" gets 23 blanks, and a longer synopsis would push its description right.
void printUsage() {
    struct Line {
        std::string_view synopsis, description;
    };
    static constexpr Line lines[] = {
        {"serve", "Web-Panel starten"},
        {"agent", "Root-Agent starten"},
        {"update <datei.zip>", "Update oder Vollpaket einspielen"},
        {"inspect <datei.zip>", "Paket prüfen und anzeigen"},
        {"admin passwd <name> [pass]", "Login anlegen / Passwort setzen"},
        {"admin totp-off <name>", "Zwei-Faktor-Anmeldung ausschalten"},
        {"version", "Version anzeigen"},
    };
    std::string text = versionLine() + "\nBefehle:\n";
    for (const Line& line : lines)
        text += fmt::format("  {} {:<30}{}\n", build::slug, line.synopsis, line.description);
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
}

// One row of the dispatch table; main compares `name` exactly, case included.
struct Command {
    std::string_view name;
    Result<cmd::Outcome> (*run)(const cmd::Args&);
    int exactArgs; // -1: any number
};

Result<cmd::Outcome> version(const cmd::Args&) {
    std::string line = versionLine();
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    return cmd::Outcome::done;
}

// Searched from the top. The last two rows are aliases that run the same function as "version".
constexpr Command commands[] = {
    {"serve", cmd::serve, -1},    {"agent", cmd::agent, -1}, {"update", cmd::update, 1},
    {"inspect", cmd::inspect, 1}, {"admin", cmd::admin, -1}, {"backup", cmd::backup, -1},
    {"version", version, -1},     {"-v", version, -1},       {"--version", version, -1},
};

} // namespace

int main(int argc, char** argv) {
    // Must precede dispatch: the path functions read PANEL_ variables on every call, and setenv
    // has to run before a command starts threads. An error here ends even "version" with 1.
    if (auto loaded = paths::loadEnvFile(); !loaded) {
        writeStderr("Fehler: " + loaded.error().message() + "\n");
        return 1;
    }
    // Guards argv[1] and the range from argv + 2, which would begin past its end.
    if (argc < 2) {
        printUsage();
        return 2;
    }
    const std::string_view name = argv[1];
    cmd::Args args(argv + 2, argv + argc);
    for (const Command& command : commands) {
        if (command.name != name)
            continue;
        // The sign test comes first, so -1 is never cast to size_t. "update" without a file has 0
        // arguments instead of 1 and exits with 2.
        if (command.exactArgs >= 0 && args.size() != static_cast<size_t>(command.exactArgs)) {
            printUsage();
            return 2;
        }
        auto result = command.run(args);
        // Buffered stdout is flushed before the error is written, which keeps the two in order on
        // a shared terminal.
        if (!result) {
            (void)std::fflush(stdout);
            writeStderr("Fehler: " + result.error().message() + "\n");
            return 1;
        }
        if (*result == cmd::Outcome::usage) {
            printUsage();
            return 2;
        }
        // The command has already explained its usage, so only the exit code differs from success.
        if (*result == cmd::Outcome::usageShown) {
            (void)std::fflush(stdout);
            return 2;
        }
        (void)std::fflush(stdout);
        return 0;
    }
    // Reached only when no row has the given name.
    printUsage();
    return 2;
}
