// zorna-pack: makes the maker's update key and signed update packages.
//
//   zorna-pack keygen DIR
//   zorna-pack build --key KEY.pem --type update|full [--version V] [--level N] [--requires N]
//                    [--notes FILE] [--created RFC3339] --out FILE.zip PAYLOAD_DIR
//
// Version and level are the packed program's own (`bin/zorna-amd64 version`): a package that
// names others would be logged and admitted as a release the installed program is not.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/file.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/time.hpp"
#include "paths/paths.hpp"
#include "update/package.hpp"
#include "update/sign.hpp"

namespace {

using namespace zorna;
namespace fs = std::filesystem;

// Written to stdout by main, which then exits with 2, whenever a UsageError reaches it.
constexpr std::string_view usage =
    "Aufruf:\n"
    "  zorna-pack keygen <ordner>\n"
    "  zorna-pack build --key <schlüssel.pem> --type update|full [--version <version>]\n"
    "                   [--level <stand>] [--requires <stand>] [--notes <datei>]\n"
    "                   [--created <RFC-3339-Zeit>] --out <paket.zip> <payload-ordner>\n";

// Carries no message because the answer to every malformed command line is the same usage text.
// Failures that need an explanation travel as a Result instead.
struct UsageError {};

// Puts a new private key into DIR/update-key.pem and the matching public key on stdout.
Result<> keygen(const std::string& dir) {
    TRY(makeDirs(dir, 0700));
    const std::string path = joinPath(dir, "update-key.pem");
    // Generated before the file is opened, so a failure here leaves no empty update-key.pem
    // behind, which O_EXCL would then refuse on the next run.
    update::KeyPair pair = TRY(update::generateKey());
    // O_EXCL: an existing key is never overwritten; losing it would orphan every installation.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd)
        return std::unexpected(errnoError(errno, "open " + path));
    TRY(writeAll(fd.get(), pair.privatePem, path));
    // If fsync fails, the close is skipped and fd still owns the descriptor. Otherwise release()
    // gives it up first, so that it is not closed a second time when fd goes out of scope. The
    // close result is checked as well, since a write error may only show there.
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
        return std::unexpected(errnoError(errno, "close " + path));
    // The hint goes to stderr so that stdout holds nothing but the public key and can be
    // redirected into a file or variable. Both lines come after the fsync, so a public key is not
    // handed out before its private half has been written.
    std::fprintf(stderr, "privater Schlüssel: %s (geheim halten)\n", path.c_str());
    std::printf("%s\n", pair.publicBase64.c_str());
    return {};
}

// Options are keyed by name without the leading dashes, and their values are still unchecked text.
// After parseBuildArgs, key, type and out are present and payload is not empty; the other options
// may be missing, so look them up with contains before at.
struct BuildArgs {
    std::map<std::string, std::string> options;
    std::string payload;
};

// Accepts "--level 3" and "--level=3" alike, in any order around the single payload folder. Only
// the form is checked here; buildPackage and its helpers judge the values.
BuildArgs parseBuildArgs(const std::vector<std::string>& args) {
    static const std::vector<std::string> known = {"key",      "type",  "version", "level",
                                                   "requires", "notes", "created", "out"};
    BuildArgs out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!a.starts_with("--")) {
            // A second argument without dashes is refused rather than replacing the first.
            if (!out.payload.empty())
                throw UsageError{};
            out.payload = a;
            continue;
        }
        std::string name = a.substr(2), value;
        // Splits at the first '=' only, so a value may contain further ones: "--out=a=b.zip" gives
        // the name "out" and the value "a=b.zip".
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else if (i + 1 < args.size()) {
            // The next argument is taken as the value whatever it looks like, even when it begins
            // with dashes. The increment keeps the loop from reading it again as an option or as
            // the payload.
            value = args[++i];
        } else {
            throw UsageError{};
        }
        if (std::find(known.begin(), known.end(), name) == known.end())
            throw UsageError{};
        // A repeated option overwrites the earlier one, so the last value counts.
        out.options[name] = value;
    }
    for (const char* required : {"key", "type", "out"})
        if (!out.options.contains(required))
            throw UsageError{};
    if (out.payload.empty())
        throw UsageError{};
    return out;
}

// Parses a whole decimal number from 0 up to the int64_t maximum; the caller's option name, passed
// as what, goes into the error message.
Result<int64_t> parseLevel(const std::string& text, std::string_view what) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so "3x" parses as 3 with end
    // short of the text's end and is refused. Empty text and overflow set ec, and "-1" parses but
    // fails the sign check.
    if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        return failf("{} muss eine nicht negative ganze Zahl sein: {}", what, text);
    return value;
}

struct Release {
    std::string version;
    int64_t level = 0;
};

// Relative to the payload folder.
constexpr std::string_view programEntry = "bin/zorna-amd64";

// What the payload's program says of itself, "Zorna 0.1.0 (Stand 3)", when it is a build of this
// program; nothing for anything else (a stand-in, a file that is not a program). The
// configuration is not read (PANEL_ETC points nowhere), so the maker's own panel.env plays no part.
std::optional<Release> programRelease(const std::string& payload) {
    const std::string program = joinPath(payload, std::string(programEntry));
    if (!isExecutableFile(program))
        return std::nullopt;
    ProcessOptions options;
    options.capture = Capture::stdoutOnly;
    options.env = {"PANEL_ETC=/nonexistent"};
    options.limit = std::chrono::seconds(10);
    const ProcessResult r = runProcess(program, {"version"}, options);
    std::string_view line = r.output;
    const std::string prefix = std::string(build::displayName) + " ";
    constexpr std::string_view stand = " (Stand ";
    if (!r.ok() || !line.ends_with(")\n") || !line.starts_with(prefix))
        return std::nullopt;
    // Drops the prefix and the final ")\n". With the display name "Zorna", the 22 characters of
    // "Zorna 0.1.0 (Stand 3)\n" become the 14 of "0.1.0 (Stand 3". The prefix ends in a space,
    // which the ending does not contain, so the two cannot overlap and the length cannot wrap
    // below zero.
    line = line.substr(prefix.size(), line.size() - prefix.size() - 2);
    const size_t at = line.find(stand);
    // Position 0 would mean an empty version. In the example the marker is found at 5, so the
    // version is "0.1.0" and the level text starts at 5 + 8 = 13.
    if (at == 0 || at == std::string_view::npos)
        return std::nullopt;
    const std::string_view version = line.substr(0, at), level = line.substr(at + stand.size());
    Release out{std::string(version), 0};
    // The same strict parse as in parseLevel, but a mismatch means "not a build of this program"
    // rather than an error.
    auto [end, ec] = std::from_chars(level.data(), level.data() + level.size(), out.level);
    if (ec != std::errc() || end != level.data() + level.size() || out.level < 0 ||
        version.find_first_of(" \n") != std::string_view::npos)
        return std::nullopt;
    return out;
}

// The program's version and level; --version and --level only where it names none, and refused
// where they differ from what it names.
Result<Release> packageRelease(const std::map<std::string, std::string>& o,
                               const std::string& payload) {
    // Parsed before the program is asked, so a malformed --level is refused even when the program
    // names its own level.
    std::optional<int64_t> level;
    if (o.contains("level"))
        level = TRY(parseLevel(o.at("level"), "--level"));
    const std::optional<Release> program = programRelease(payload);
    if (!program) {
        if (!o.contains("version") || !level)
            return failf("{} nennt weder Version noch Stand ({} version): bitte --version und "
                         "--level angeben",
                         programEntry, programEntry);
        std::fprintf(stderr, "Hinweis: %s nennt keine Version, Paket mit Version %s, Stand %lld\n",
                     std::string(programEntry).c_str(), o.at("version").c_str(),
                     static_cast<long long>(*level));
        return Release{o.at("version"), *level};
    }
    if (o.contains("version") && o.at("version") != program->version)
        return failf("--version {} passt nicht zum Programm: {} ist Version {}", o.at("version"),
                     programEntry, program->version);
    if (level && *level != program->level)
        return failf("--level {} passt nicht zum Programm: {} ist Stand {}", *level, programEntry,
                     program->level);
    return *program;
}

// Hashes in 64 KiB pieces, so a large payload file is not held in memory whole.
Result<std::string> fileSha256(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(errnoError(errno, "open " + path));
    Sha256 hash;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0)
            return std::unexpected(errnoError(errno, "read " + path));
        if (n == 0)
            break;
        hash.update(std::string_view(buf, static_cast<size_t>(n)));
    }
    return hexLower(hash.finish());
}

// The payload's regular files as paths relative to its folder, sorted.
Result<std::vector<std::string>> payloadFiles(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return failf("kein Ordner: {}", dir);
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // Looks at the entry itself instead of following it, which is what lets the next check see
        // a link. Directories are not listed, so an empty one leaves no trace in the package.
        const fs::file_status status = it->symlink_status(ec);
        if (fs::is_symlink(status))
            return failf("symbolische Verknüpfungen werden nicht verpackt: {}",
                         it->path().string());
        if (fs::is_regular_file(status))
            files.push_back(fs::relative(it->path(), dir, ec).generic_string());
    }
    if (ec)
        return failf("Ordner nicht lesbar: {}: {}", dir, ec.message());
    // Directory iteration has no fixed order; sorting gives the manifest and the archive the same
    // order for the same set of files.
    std::sort(files.begin(), files.end());
    return files;
}

// The 0 tells libzip neither to copy nor to free the data, so it must stay alive and unchanged
// until zip_close has written the archive. buildPackage keeps both texts in local variables for
// that reason.
Result<> addBuffer(zip_t* archive, const std::string& name, const std::string& data) {
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
        // A successful zip_file_add takes over the source; after a failed one it still belongs to
        // the caller.
        if (source)
            zip_source_free(source);
        return failf("{}: {}", name, zip_strerror(archive));
    }
    return {};
}

// Gathers and checks all inputs, hashes the files, signs the manifest, and only then opens the
// archive, so a bad option or unreadable key does not touch an existing output file.
Result<> buildPackage(const BuildArgs& args) {
    const auto& o = args.options;
    const std::string type = o.at("type");
    if (type != "update" && type != "full")
        return failf("--type muss update oder full sein, nicht {}", type);
    const Release release = TRY(packageRelease(o, args.payload));
    const int64_t level = release.level;
    int64_t requires_ = 0;
    if (o.contains("requires"))
        requires_ = TRY(parseLevel(o.at("requires"), "--requires"));
    std::string notes;
    if (o.contains("notes"))
        notes = TRY(readFile(o.at("notes")));
    // The notes file's final line breaks are not part of the notes.
    while (!notes.empty() && (notes.back() == '\n' || notes.back() == '\r'))
        notes.pop_back();
    Time created = Time::now();
    // A given time is parsed to reject bad input, while the manifest keeps the text exactly as
    // typed.
    if (o.contains("created"))
        created = TRY(parseRFC3339(o.at("created")));
    const std::string privatePem = TRY(readFile(o.at("key")));

    const std::vector<std::string> files = TRY(payloadFiles(args.payload));
    ojson manifest = ojson::object();
    manifest["name"] = build::slug;
    manifest["type"] = type;
    manifest["version"] = release.version;
    manifest["level"] = level;
    manifest["requires_level"] = requires_;
    manifest["created"] = o.contains("created") ? o.at("created") : formatRFC3339(created);
    manifest["notes"] = notes;
    manifest["files"] = ojson::array();
    for (const std::string& path : files) {
        ojson entry = ojson::object();
        entry["path"] = path;
        entry["sha256"] = TRY(fileSha256(joinPath(args.payload, path)));
        manifest["files"].push_back(std::move(entry));
    }
    const std::string manifestText = jsonIndented(manifest) + "\n";
    // The signature covers exactly the bytes stored as the manifest entry, including the final
    // line break. The payload files are covered through their hashes, so any change to
    // manifestText after this point would invalidate the signature.
    const std::string signature = TRY(update::sign(privatePem, manifestText)) + "\n";

    const std::string out = o.at("out");
    int code = 0;
    zip_t* archive = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive)
        return failf("{}: kann nicht angelegt werden (libzip-Fehler {})", out, code);
    // Drops the archive without writing it. The callers build their Error first, because
    // zip_strerror needs the archive still open.
    auto abandon = [&](Error e) {
        zip_discard(archive);
        return std::unexpected(std::move(e));
    };
    if (auto r = addBuffer(archive, std::string(update::manifestEntry), manifestText); !r)
        return abandon(r.error());
    if (auto r = addBuffer(archive, std::string(update::signatureEntry), signature); !r)
        return abandon(r.error());
    for (const std::string& path : files) {
        const std::string name = std::string(update::payloadPrefix) + path;
        const std::string source = joinPath(args.payload, path);
        // Only registers the path; libzip reads the content during zip_close. The payload must
        // therefore stay unchanged from the hashing above until then, or the hashes no longer
        // match.
        zip_source_t* src = zip_source_file(archive, source.c_str(), 0, -1);
        if (!src || zip_file_add(archive, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            if (src)
                zip_source_free(src);
            return abandon(Error(fmt::format("{}: {}", source, zip_strerror(archive))));
        }
    }
    // The archive is written here. On failure libzip leaves it open, so the message is fetched
    // first and the handle then discarded.
    if (zip_close(archive) != 0) {
        Error e(fmt::format("{}: {}", out, zip_strerror(archive)));
        zip_discard(archive);
        return std::unexpected(e);
    }
    // Counts payload files only, without the manifest and signature entries.
    std::printf("%s: %zu Dateien, Stand %lld (%s)\n", out.c_str(), files.size(),
                static_cast<long long>(level), type.c_str());
    return {};
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Result<> result;
    try {
        if (args.size() == 2 && args[0] == "keygen")
            result = keygen(args[1]);
        else if (!args.empty() && args[0] == "build")
            result = buildPackage(parseBuildArgs({args.begin() + 1, args.end()}));
        else
            throw UsageError{};
    } catch (const UsageError&) {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        // Exit code 2 stands for a wrong command line, 1 for a command that was understood but
        // failed.
        return 2;
    }
    if (!result) {
        std::fprintf(stderr, "Fehler: %s\n", result.error().message().c_str());
        return 1;
    }
    return 0;
}
