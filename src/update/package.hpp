#pragma once
// Update packages: a ZIP archive with "manifest.json", its signature "manifest.sig" and the
// payload files under "payload/". `inspect` trusts a package exactly when the manifest's signature
// holds under the build's update key and every listed file matches its checksum; `checkManifest`
// admits it against the installed level.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

struct zip; // libzip's archive handle

namespace zorna::update {

// Refusals of `inspect`, in the order it checks.
inline constexpr std::string_view errNotZip = "keine gültige ZIP-Datei";
inline constexpr std::string_view errNoManifest = "manifest.json fehlt";
inline constexpr std::string_view errNoSignature = "manifest.sig fehlt – Paket ist nicht signiert";
inline constexpr std::string_view errNoKey = "in diesem Build ist kein Update-Schlüssel hinterlegt";
inline constexpr std::string_view errBadSignature =
    "Signatur ungültig – Paket stammt nicht vom Hersteller oder wurde verändert";

// An archive entry is read up to this many bytes; what lies beyond is never read.
inline constexpr uint64_t maxEntryBytes = 536870912; // 512 MiB
// The manifest and its signature are read up to this bound, so that a huge manifest cannot
// swell the process; bytes beyond it are not read and the signature then fails.
inline constexpr uint64_t maxManifestBytes = 4 * 1024 * 1024;

inline constexpr std::string_view manifestEntry = "manifest.json";
inline constexpr std::string_view signatureEntry = "manifest.sig";
inline constexpr std::string_view payloadPrefix = "payload/";

struct File {
    std::string path;   // relative to the package root; the entry is "payload/" + path
    std::string sha256; // 64 lower-case hexadecimal digits
};

struct Manifest {
    std::string name;
    std::string type; // "update" or "full"
    std::string version;
    int64_t level = 0;
    int64_t requiresLevel = 0;
    Time created;
    int createdOffset = 0; // seconds east of UTC, as the manifest wrote `created`
    std::string notes;
    std::vector<File> files;
};

// The record hooks of core/json, also under this module's name.
using zorna::readJson;
using zorna::toJson;

constexpr auto jsonFields(const File&) {
    return std::tuple{field("path", &File::path), field("sha256", &File::sha256)};
}

// `created` as the manifest wrote it: read with its offset, written again in that offset.
Result<> readCreated(const json& value, Manifest& out);
std::optional<ojson> writeCreated(const Manifest& manifest);

// Members in their documented order.
constexpr auto jsonFields(const Manifest&) {
    return std::tuple{
        field("name", &Manifest::name),
        field("type", &Manifest::type),
        field("version", &Manifest::version),
        field("level", &Manifest::level),
        field("requires_level", &Manifest::requiresLevel),
        field("created", &Manifest::created).readBy(readCreated).writeBy(writeCreated),
        field("notes", &Manifest::notes),
        field("files", &Manifest::files)};
}

// A ZIP archive open for reading; closed when the object goes.
class Archive {
public:
    // Fails with libzip's description of the problem.
    static Result<Archive> open(const std::string& path);
    // Takes ownership of `fd`, read from its start, also on failure.
    static Result<Archive> adopt(int fd);

    zip* get() const { return zip_.get(); }

private:
    struct Closer {
        void operator()(zip* archive) const;
    };
    std::unique_ptr<zip, Closer> zip_;
};

// Receives an entry's bytes piece by piece.
using EntrySink = std::function<Result<>(std::string_view piece)>;

// Reads the first entry named exactly `name` in the archive's directory order (libzip accepts
// duplicate names, so the indices are walked here) and hands its bytes to `sink`, at most
// `limit` of them. No such entry: the file system's "No such file or directory" error; an entry
// that cannot be opened or read: libzip's error. Every reader of a package goes through here,
// so the checker and the extractor always see the same bytes.
Result<> readEntry(Archive& archive, std::string_view name, const EntrySink& sink,
                   uint64_t limit = maxEntryBytes);
// The same, collected into one text.
Result<std::string> readEntry(Archive& archive, std::string_view name,
                              uint64_t limit = maxEntryBytes);

// Checks the package at `path` under the build's update key and returns its manifest, or the
// refusal meant for the administrator. Read-only.
Result<Manifest> inspect(const std::string& path);
// The same under a given key text (standard base64); for the installer's copy and for tests.
Result<Manifest> inspect(const std::string& path, std::string_view updateKey);
Result<Manifest> inspect(Archive& archive, std::string_view updateKey);

// The installed level: the build's level read as a number, 0 when it is not one.
int64_t installedLevel();

// Admits a verified manifest over the installed level, or refuses with the reason.
Result<> checkManifest(const Manifest& manifest);
Result<> checkManifest(const Manifest& manifest, int64_t installed);

// `created` as day.month.year hours:minutes in the manifest's own offset ("20.12.2026 05:18").
std::string createdText(const Manifest& manifest);

} // namespace zorna::update
