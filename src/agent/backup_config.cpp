#include "agent/backup_config.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

constexpr std::string_view repositoryFile = "repository";
constexpr std::string_view passwordFile = "password";
constexpr std::string_view envFile = "env";
constexpr std::string_view optionsFile = "options";
constexpr std::string_view limitsFile = "limits";

// The file's text, or nullopt when it (or the directory) does not exist. Every file here is a
// secret of root's: for root it must be root's and open to nobody else, like its directory.
Result<std::optional<std::string>> readConfigFile(const std::string& path) {
    if (::geteuid() == 0) {
        UniqueFd fd = TRY(paths::openAsRoot(path, true));
        if (!fd)
            return std::nullopt;
        return TRY(readAll(fd.get(), path));
    }
    bool missing = false;
    auto text = readFile(path, &missing);
    if (!text && missing)
        return std::nullopt;
    if (!text)
        return std::unexpected(wrap("{} wird nicht gelesen: {}", text.error(), path));
    return std::move(*text);
}

// The lines that say something: without blank lines and # comments, each trimmed, with its
// number for the error.
std::vector<std::pair<int, std::string_view>> meaningfulLines(std::string_view text) {
    std::vector<std::pair<int, std::string_view>> out;
    int number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        std::string_view line = trimSpace(raw);
        if (!line.empty() && line.front() != '#')
            out.emplace_back(number, line);
    }
    return out;
}

std::unexpected<Error> badLine(const std::string& path, int number, std::string_view why) {
    return failf("{}, Zeile {}: {}", path, number, why);
}

bool validEnvName(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9'))
        return false;
    for (char c : name) {
        bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

Result<std::vector<std::pair<std::string, std::string>>> parseEnv(const std::string& path,
                                                                  std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto [number, line] : meaningfulLines(text)) {
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return badLine(path, number, "NAME=Wert erwartet");
        std::string_view name = trimSpace(line.substr(0, eq));
        if (!validEnvName(name))
            return badLine(path, number, fmt::format("ungültiger Name „{}“", name));
        std::string_view value = trimSpace(line.substr(eq + 1));
        // A value quoted as in a shell's file is meant without its quotes.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        out.emplace_back(std::string(name), std::string(value));
    }
    return out;
}

Result<std::vector<std::string>> parseOptions(const std::string& path, std::string_view text) {
    std::vector<std::string> out;
    for (auto [number, line] : meaningfulLines(text)) {
        size_t eq = line.find('=');
        if (eq == 0 || eq == std::string_view::npos)
            return badLine(path, number, "Option=Wert erwartet");
        out.emplace_back(line);
    }
    return out;
}

// A size as restic's --exclude-larger-than takes it: bytes, or with a K, M, G or T suffix
// (powers of 1024, either case).
std::optional<int64_t> parseSize(std::string_view text) {
    int shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
        case 'k':
        case 'K':
            shift = 10;
            break;
        case 'm':
        case 'M':
            shift = 20;
            break;
        case 'g':
        case 'G':
            shift = 30;
            break;
        case 't':
        case 'T':
            shift = 40;
            break;
        case 'b':
        case 'B':
            shift = -1;
            break;
        default:
            break;
        }
        if (shift != 0)
            text.remove_suffix(1);
        shift = std::max(shift, 0);
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0)
        return std::nullopt;
    if (value > (INT64_MAX >> shift))
        return std::nullopt;
    return value << shift;
}

Result<BackupLimits> parseLimits(const std::string& path, std::string_view text) {
    BackupLimits limits;
    for (auto [number, line] : meaningfulLines(text)) {
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return badLine(path, number, "Name=Wert erwartet");
        std::string_view name = trimSpace(line.substr(0, eq));
        std::string_view value = trimSpace(line.substr(eq + 1));
        int64_t* keep = name == "keep-daily"     ? &limits.floor.daily
                        : name == "keep-weekly"  ? &limits.floor.weekly
                        : name == "keep-monthly" ? &limits.floor.monthly
                                                 : nullptr;
        if (keep) {
            int64_t n = -1;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 0 ||
                n > proto::maxBackupKeep)
                return badLine(
                    path, number,
                    fmt::format("{} muss eine Zahl von 0 bis {} sein", name, proto::maxBackupKeep));
            *keep = n;
        } else if (name == "exclude-larger-than") {
            auto size = parseSize(value);
            if (!size)
                return badLine(path, number,
                               "exclude-larger-than muss eine Größe sein (Bytes, "
                               "oder mit K, M, G oder T)");
            limits.excludeLargerThan = *size;
        } else {
            return badLine(path, number, fmt::format("unbekannter Name „{}“", name));
        }
    }
    return limits;
}

std::string sizeText(int64_t bytes) {
    static constexpr std::pair<int, char> units[] = {{40, 'T'}, {30, 'G'}, {20, 'M'}, {10, 'K'}};
    for (auto [shift, unit] : units)
        if (bytes % (int64_t(1) << shift) == 0)
            return fmt::format("{}{}", bytes >> shift, unit);
    return std::to_string(bytes);
}

// The directory itself, root's and 0700, whatever it was before; never through a link.
Result<> makeConfigDir(const std::string& dir) {
    TRY(makeDirs(dirName(dir), 0755));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errnoError(errno, "mkdir " + dir));
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::unexpected(errnoError(errno, "open " + dir));
    if (::geteuid() == 0 && ::fchown(fd.get(), 0, 0) != 0)
        return std::unexpected(errnoError(errno, "chown " + dir));
    if (::fchmod(fd.get(), 0700) != 0)
        return std::unexpected(errnoError(errno, "chmod " + dir));
    return {};
}

} // namespace

std::string backupConfigDir() {
    return joinPath(paths::etcDir(), "backup");
}

std::string backupCacheDir() {
    return paths::env("PANEL_BACKUP_CACHE", "/var/cache/" + std::string(build::slug) + "-backup");
}

Result<std::optional<BackupConfig>> readBackupConfig(const std::string& dir) {
    const std::string repoPath = joinPath(dir, repositoryFile);
    auto repoText = TRY(readConfigFile(repoPath));
    if (!repoText)
        return std::nullopt;
    BackupConfig config;
    config.repository = std::string(trimSpace(*repoText));
    if (config.repository.empty() || config.repository.find('\n') != std::string::npos)
        return failf("{}: eine Zeile mit dem Repository erwartet", repoPath);

    // restic reads the password itself; it must be there and as private as the rest.
    const std::string passwordPath = joinPath(dir, passwordFile);
    auto password = TRY(readConfigFile(passwordPath));
    if (!password || trimSpace(*password).empty())
        return failf("{} fehlt oder ist leer", passwordPath);

    BackupConfig files = TRY(readBackupFiles(dir));
    files.repository = std::move(config.repository);
    return files;
}

Result<BackupConfig> readBackupFiles(const std::string& dir) {
    BackupConfig config;
    const std::string envPath = joinPath(dir, envFile);
    if (auto text = TRY(readConfigFile(envPath)))
        config.env = TRY(parseEnv(envPath, *text));
    const std::string optionsPath = joinPath(dir, optionsFile);
    if (auto text = TRY(readConfigFile(optionsPath)))
        config.options = TRY(parseOptions(optionsPath, *text));
    const std::string limitsPath = joinPath(dir, limitsFile);
    if (auto text = TRY(readConfigFile(limitsPath)))
        config.limits = TRY(parseLimits(limitsPath, *text));
    return config;
}

Result<> writeBackupConfig(const std::string& dir, const BackupConfig& config,
                           std::string_view password) {
    if (config.repository.empty() || config.repository.find('\n') != std::string::npos)
        return fail("Das Repository muss eine Zeile sein");
    if (password.empty() || password.find('\n') != std::string_view::npos)
        return fail("Das Passwort muss eine Zeile sein");
    TRY(makeConfigDir(dir));

    std::string env = "# restic's variables, NAME=value (e.g. AWS_ACCESS_KEY_ID=…)\n";
    for (const auto& [name, value] : config.env)
        env += fmt::format("{}={}\n", name, value);
    std::string options = "# restic's -o options, one a line\n";
    for (const auto& option : config.options)
        options += option + "\n";
    const BackupLimits& l = config.limits;
    std::string limits =
        fmt::format("# root's floor of the keep counts, and the largest file backed up\n"
                    "keep-daily={}\nkeep-weekly={}\nkeep-monthly={}\nexclude-larger-than={}\n",
                    l.floor.daily, l.floor.weekly, l.floor.monthly, sizeText(l.excludeLargerThan));

    const std::pair<std::string_view, std::string> files[] = {
        {passwordFile, std::string(password) + "\n"},
        {envFile, env},
        {optionsFile, options},
        {limitsFile, limits},
        // Last: a repository file is what makes the configuration count as set up.
        {repositoryFile, config.repository + "\n"},
    };
    for (const auto& [name, content] : files)
        TRY(writeFileAtomic(joinPath(dir, name), content, {.mode = 0600}));
    return {};
}

std::string backupLocation(std::string_view repository) {
    // Only a URL carries credentials in its authority: "rest:https://user:pw@host/", "s3:…".
    size_t scheme = repository.find("://");
    if (scheme == std::string_view::npos)
        return std::string(repository);
    size_t authority = scheme + 3;
    size_t end = repository.find_first_of("/?#", authority);
    if (end == std::string_view::npos)
        end = repository.size();
    size_t at = repository.rfind('@', end - 1);
    if (at == std::string_view::npos || at < authority || end == authority)
        return std::string(repository);
    std::string out(repository.substr(0, authority));
    out += repository.substr(at + 1);
    return out;
}

ResticCall resticCall(const std::string& dir, const BackupConfig& config,
                      std::vector<std::string> args) {
    ResticCall call;
    // The repository from its file, not on the command line: a URL's credentials would be in
    // every process listing there.
    call.argv = {"restic", "--repository-file", joinPath(dir, repositoryFile), "--password-file",
                 joinPath(dir, passwordFile)};
    for (const auto& option : config.options) {
        call.argv.emplace_back("-o");
        call.argv.push_back(option);
    }
    call.argv.emplace_back("--cache-dir");
    call.argv.push_back(joinPath(backupCacheDir(), "restic"));
    for (auto& arg : args)
        call.argv.push_back(std::move(arg));

    auto set = [&](const std::string& name, const std::string& value) {
        for (auto& entry : call.env)
            if (entry.starts_with(name + "=")) {
                entry = fmt::format("{}={}", name, value);
                return;
            }
        call.env.push_back(name + "=" + value);
    };
    for (const char* name : {"PATH", "HOME"})
        // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing here sets the environment
        if (const char* value = std::getenv(name); value && *value)
            set(name, value);
    set("LANG", "C");
    for (const auto& [name, value] : config.env)
        set(name, value);
    return call;
}

} // namespace zorna::agent
