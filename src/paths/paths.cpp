#include "paths/paths.hpp"

#include <cstdlib>
#include <fstream>

#include "core/file.hpp"
#include "core/text.hpp"

namespace zorna::paths {
namespace {

std::string withSlug(std::string_view prefix) {
    std::string out(prefix);
    out += build::slug;
    return out;
}

constexpr size_t maxLineLength = 64 * 1024;

void applyLine(std::string_view raw) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#')
        return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return;
    std::string name(trimSpace(line.substr(0, eq)));
    std::string_view value = trimSpace(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"')
        value.remove_prefix(1);
    while (!value.empty() && value.back() == '"')
        value.remove_suffix(1);
    const char* current = std::getenv(name.c_str());
    if (current && *current)
        return;
    ::setenv(name.c_str(), std::string(value).c_str(), 1); // a failure (bad name) is ignored
}

} // namespace

std::string env(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    if (v && *v)
        return v;
    return std::string(fallback);
}

std::string Etc() {
    return env("PANEL_ETC", withSlug("/etc/"));
}
std::string Data() {
    return env("PANEL_DATA", withSlug("/var/lib/"));
}
std::string Run() {
    return env("PANEL_RUN", withSlug("/run/"));
}
std::string Log() {
    return env("PANEL_LOG", withSlug("/var/log/"));
}
std::string Opt() {
    return env("PANEL_OPT", withSlug("/opt/"));
}
std::string WWW() {
    return env("PANEL_WWW", "/var/www");
}
std::string Listen() {
    return env("PANEL_LISTEN", ":8443");
}

bool DryRun() {
    const char* v = std::getenv("PANEL_DRYRUN");
    return v && std::string_view(v) == "1";
}

std::string Socket() {
    return joinPath(Run(), "agent.sock");
}

void loadEnvFile() {
    loadEnvFile(joinPath(Etc(), "panel.env"));
}

void loadEnvFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    // Lines are read in bounded pieces: a line longer than the limit ends the reading.
    std::string line;
    char c;
    while (in.get(c)) {
        if (c == '\n') {
            applyLine(line);
            line.clear();
            continue;
        }
        if (line.size() >= maxLineLength)
            return;
        line += c;
    }
    if (!line.empty())
        applyLine(line);
}

} // namespace zorna::paths
