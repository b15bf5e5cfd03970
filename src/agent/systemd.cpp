/*
 * Turns requests about units into systemctl and systemd-run argument lists and hands back a flag,
 * the printed text or the bare result. Nothing is kept between calls, so the order is the
 * caller's: after writing unit files it has to send daemon-reload through call before it enables
 * them.
 */
#include "agent/systemd.hpp"

#include "paths/paths.hpp"

namespace zorna::agent::systemd {
namespace {

const std::string systemctl = "systemctl";

DirectOptions quiet() {
    DirectOptions options;
    options.capture = Capture::none;
    return options;
}

} // namespace

bool isActive(const std::string& unit) {
    return runDirect(quiet(), systemctl, {"is-active", "--quiet", unit}).ok();
}

void stop(const std::string& unit) {
    (void)runDirect(quiet(), systemctl, {"stop", unit});
}

void start(const std::string& unit) {
    (void)runDirect(quiet(), systemctl, {"start", unit});
}

std::string phpFpmUnit(const std::string& version) {
    return "php" + version + "-fpm";
}

RunResult reload(ProgressWriter* progress, const std::string& unit) {
    RunOptions options;
    options.progress = progress;
    return run(options, systemctl, {"reload", unit});
}

RunResult serviceAction(const std::string& op, const std::string& service) {
    return run(systemctl, {op, service + ".service"});
}

std::optional<std::string> showService(const std::string& service, std::chrono::seconds limit) {
    DirectOptions options;
    options.capture = Capture::stdoutOnly;
    options.limit = limit;
    RunResult r = runDirect(options, systemctl,
                            {"show", service + ".service", "-p", "LoadState", "-p", "ActiveState",
                             "-p", "UnitFileState"});
    // A non-zero exit still reports its properties; only a query that never ran or was cut off
    // at the limit has nothing to say.
    if (r.error && r.output.empty())
        return std::nullopt;
    // A query ended by a signal may have printed LoadState but not yet ActiveState, so its text is
    // dropped even though some arrived.
    if (r.signalled)
        return std::nullopt;
    return std::move(r.output);
}

Result<> restartPanelUnits() {
    const std::string slug(build::slug);
    RunResult r = runDirect({}, systemctl, {"restart", slug + "-agent", slug});
    if (r.error)
        return failf("{}: {}", r.error->message(), r.output);
    return {};
}

RunResult startUpdateUnit(const std::string& unit, const std::string& logPath,
                          const std::string& program, const std::string& packagePath) {
    // The program runs in a transient unit of its own, outside the caller's control group, so a
    // restart of the calling service does not end it. --collect unloads the unit even after a
    // failure, which frees its name; append: keeps what the log already holds.
    return run("systemd-run",
               {"--unit=" + unit, "--collect", "--property=StandardOutput=append:" + logPath,
                "--property=StandardError=append:" + logPath, program, "update", packagePath});
}

RunResult call(const std::vector<std::string>& args) {
    return run(systemctl, args);
}

std::optional<std::string> showUnit(const std::string& unit, const std::string& properties) {
    ProcessOptions options;
    options.capture = Capture::stdoutOnly;
    options.limit = std::chrono::seconds(30);
    options.env = {"TZ=UTC"};
    ProcessResult r =
        runProcess(systemctl, {"show", "--timestamp=unix", "-p", properties, unit}, options);
    // Stricter than showService: a non-zero exit discards the text too, so a caller parses
    // complete answers.
    if (r.error)
        return std::nullopt;
    return std::move(r.output);
}

} // namespace zorna::agent::systemd
