/*
 * Derives one allow-list from a fixed set of services plus an FPM unit per PHP version, and uses
 * it both for listing states and for admitting operations. A listing fetches the raw "systemctl
 * show" text of the names in parallel, then parses each text and drops services that gave none or
 * are not loaded. An operation must pass checkServiceAction before systemd sees it. In dry run the
 * listing reports the names as active and enabled without querying them.
 */
#include "agent/services.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "agent/php_versions.hpp"
#include "agent/systemd.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

// A hung service manager must not hold the dashboard for ever; such a service is left out.
constexpr std::chrono::seconds showLimit{30};

// ^[a-z0-9][a-z0-9.@-]{0,63}$
bool wellFormedServiceName(std::string_view name) {
    auto lowerAlnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The empty test comes first because front() needs a character. The limit of 64 is the first
    // character plus up to 63 more.
    if (name.empty() || name.size() > 64 || !lowerAlnum(name.front()))
        return false;
    for (char c : name)
        if (!lowerAlnum(c) && c != '.' && c != '@' && c != '-')
            return false;
    return true;
}

template <class T> proto::ListOrNull<T> listOrNull(std::vector<T> items) {
    if (items.empty())
        return std::nullopt;
    return items;
}

// The queries of every service at once: the answer waits for the slowest one, not for the sum.
std::vector<std::optional<std::string>> showAll(const std::vector<std::string>& names) {
    // Sized before a query starts: each query writes only its own slot, so no lock is needed, and
    // slot i stays the answer for names[i], which servicesList relies on.
    std::vector<std::optional<std::string>> shown(names.size());
    {
        // Declared after `shown`, in a block of its own: the jthread destructors wait, so the
        // references the queries hold stay valid and the slots are filled before the return.
        std::vector<std::jthread> queries;
        queries.reserve(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            auto query = [&names, &shown, i] {
                shown[i] = systemd::showService(names[i], showLimit);
            };
            try {
                queries.emplace_back(query);
            } catch (const std::system_error&) {
                query(); // no thread to be had: this one in turn
            }
        }
    } // joined here
    return shown;
}

} // namespace

std::vector<std::string> knownServices() {
    std::vector<std::string> names = {"nginx",    "mariadb", "postfix", "dovecot",
                                      "fail2ban", "ssh",     "cron"};
    for (const std::string& v : phpVersions())
        names.push_back(systemd::phpFpmUnit(v));
    return names;
}

std::optional<proto::ServiceInfo> parseServiceShow(const std::string& name,
                                                   std::string_view output) {
    std::string loadState;
    proto::ServiceInfo info;
    info.name = name;
    while (!output.empty()) {
        size_t lf = output.find('\n');
        std::string_view line = output.substr(0, lf);
        // Without the npos case, lf + 1 would wrap to 0 and a last line without a line feed would
        // be parsed for ever.
        output = lf == std::string_view::npos ? std::string_view() : output.substr(lf + 1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, eq);
        // Only the first '=' separates, so "A=b=c" has the value "b=c".
        std::string value(line.substr(eq + 1));
        if (key == "LoadState")
            loadState = std::move(value);
        else if (key == "ActiveState")
            info.active = std::move(value);
        else if (key == "UnitFileState")
            info.enabled = std::move(value);
    }
    // Output without a LoadState line leaves this empty and is dropped as well.
    if (loadState != "loaded")
        return std::nullopt;
    return info;
}

Result<> checkServiceAction(const std::string& name, const std::string& op) {
    if (!wellFormedServiceName(name) || !std::ranges::count(knownServices(), name))
        return fail(std::string(errServiceNotAllowed));
    if (op != "start" && op != "stop" && op != "restart" && op != "reload")
        return fail(std::string(errUnknownOp));
    // Only "stop" is refused; restart and reload of ssh pass.
    if (name == "ssh" && op == "stop")
        return fail(std::string(errSshStop));
    return {};
}

Result<proto::ListOrNull<proto::ServiceInfo>> servicesList() {
    const bool dryRun = paths::dryRun();
    const std::vector<std::string> names = knownServices();
    std::vector<std::optional<std::string>> shown;
    if (!dryRun)
        shown = showAll(names);
    std::vector<proto::ServiceInfo> out;
    for (size_t i = 0; i < names.size(); ++i) {
        std::optional<proto::ServiceInfo> info;
        // Must be tested before shown[i] is touched: in dry run `shown` is empty.
        if (dryRun)
            info = proto::ServiceInfo{names[i], "active", "enabled"};
        else if (const std::optional<std::string>& text = shown[i])
            info = parseServiceShow(names[i], *text);
        if (info)
            out.push_back(std::move(*info));
    }
    return listOrNull(std::move(out));
}

Result<proto::NoData> serviceAction(const proto::ServiceActionParams& p) {
    TRY(checkServiceAction(p.name, p.op));
    RunResult r = systemd::serviceAction(p.op, p.name);
    if (r.error)
        return std::unexpected(*r.error);
    return proto::NoData{};
}

Result<proto::ListOrNull<std::string>> phpVersionsAction() {
    return listOrNull(phpVersions());
}

} // namespace zorna::agent
