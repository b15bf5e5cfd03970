/*
 * Opens update packages through libzip, verifies them and decides whether they may follow the
 * installed level. `inspect` pulls the manifest and its signature through `readEntry`, verifies
 * the raw bytes, parses them, and then measures the payload against the checksums in that verified
 * manifest. `checkManifest` looks only at levels and type, so it needs a manifest that `inspect`
 * has returned. The time helpers carry the manifest's UTC offset beside the instant, so that
 * `created` can be written and shown in its own zone.
 */
#include "update/package.hpp"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <unistd.h>
#include <zip.h>

#include "core/crypto.hpp"
#include "paths/paths.hpp"
#include "update/sign.hpp"

namespace zorna::update {
namespace {

// The %q form: the text in double quotes, with quotes, backslashes and control characters escaped.
std::string quoteText(std::string_view text) {
    std::string out = "\"";
    // Read as unsigned, so the bytes of UTF-8 characters, 0x80 and above, pass through unchanged
    // instead of possibly counting as negative and below 0x20.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\x{:02x}", c);
            else
                out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Seconds east of UTC of an RFC 3339 text that parseRFC3339 already accepted.
int offsetOf(std::string_view text) {
    if (text.empty() || text.back() == 'Z' || text.back() == 'z' || text.size() < 6)
        return 0;
    std::string_view zone = text.substr(text.size() - 6); // "+hh:mm"
    int sign = zone[0] == '-' ? -1 : 1;
    int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    // "+02:00" gives 2 * 3600 = 7200; "-05:30" gives -(5 * 3600 + 30 * 60) = -19800, the sign
    // covering the minutes too.
    return sign * (hours * 3600 + minutes * 60);
}

std::string formatWithOffset(const Time& t, int offset) {
    // Shifting the instant and formatting it as UTC yields the local clock time: 03:18 UTC with
    // offset 7200 becomes 05:18, and the "Z" then gives way to "+02:00".
    std::string text = formatRFC3339UTC(Time{t.seconds + offset, t.nanos});
    if (offset == 0 || t.isZero())
        return text;
    text.pop_back(); // the "Z"
    int minutes = (offset < 0 ? -offset : offset) / 60;
    return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

Error zipError(zip_error_t* error) {
    return Error(zip_error_strerror(error));
}

Error zipErrorOfCode(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error e = zipError(&error);
    zip_error_fini(&error);
    return e;
}

} // namespace

Result<> readCreated(const json& value, Manifest& out) {
    // The read must succeed first: the string access below and the fixed digit positions in
    // offsetOf depend on a well-formed time.
    TRY(readValue(value, out.created));
    out.createdOffset = offsetOf(value.get_ref<const std::string&>());
    return {};
}

std::optional<ojson> writeCreated(const Manifest& manifest) {
    return formatWithOffset(manifest.created, manifest.createdOffset);
}

void Archive::Closer::operator()(zip* archive) const {
    // Unlike zip_close, zip_discard never tries to write changes back.
    zip_discard(archive);
}

Result<Archive> Archive::open(const std::string& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!archive)
        return std::unexpected(zipErrorOfCode(code));
    Archive out;
    out.zip_.reset(archive);
    return out;
}

Result<Archive> Archive::adopt(int fd) {
    // An earlier reader may have moved the position, since duplicates share it. A failed dup
    // arrives as -1 and leaves here with EBADF.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(errnoError(err, "lseek"));
    }
    int code = 0;
    // libzip takes over the descriptor only when this succeeds; on failure it must be closed here
    // to keep the promise of ownership.
    zip_t* archive = zip_fdopen(fd, 0, &code);
    if (!archive) {
        ::close(fd);
        return std::unexpected(zipErrorOfCode(code));
    }
    Archive out;
    out.zip_.reset(archive);
    return out;
}

Result<> readEntry(Archive& archive, std::string_view name, const EntrySink& sink, uint64_t limit) {
    zip_t* za = archive.get();
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* entryName = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!entryName || name != entryName)
            continue;
        // Opened by index, since a lookup by name could pick another of several equally named
        // entries.
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(
            zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0), zip_fclose);
        if (!file)
            return std::unexpected(zipError(zip_get_error(za)));
        char buf[64 * 1024];
        uint64_t total = 0;
        while (total < limit) {
            // With limit 100000, a full first read of 65536 leaves at most 34464 for the next.
            // `want` is never 0 inside the loop, so a read of 0 means the entry's end; a longer
            // entry is cut at the limit without an error.
            const uint64_t want = std::min<uint64_t>(sizeof buf, limit - total);
            const zip_int64_t n = zip_fread(file.get(), buf, want);
            if (n < 0)
                return std::unexpected(zipError(zip_file_get_error(file.get())));
            if (n == 0)
                break;
            total += static_cast<uint64_t>(n);
            TRY(sink(std::string_view(buf, static_cast<size_t>(n))));
        }
        return {};
    }
    return std::unexpected(errnoError(ENOENT, "open " + std::string(name)));
}

Result<std::string> readEntry(Archive& archive, std::string_view name, uint64_t limit) {
    std::string out;
    TRY(readEntry(
        archive, name,
        [&out](std::string_view piece) -> Result<> {
            out.append(piece);
            return {};
        },
        limit));
    return out;
}

Result<Manifest> inspect(const std::string& path) {
    return inspect(path, build::updateKey);
}

Result<Manifest> inspect(const std::string& path, std::string_view updateKey) {
    auto archive = Archive::open(path);
    if (!archive)
        return fail(std::string(errNotZip));
    return inspect(*archive, updateKey);
}

Result<Manifest> inspect(Archive& archive, std::string_view updateKey) {
    auto manifestBytes = readEntry(archive, manifestEntry, maxManifestBytes);
    if (!manifestBytes)
        return fail(std::string(errNoManifest));
    auto signature = readEntry(archive, signatureEntry, maxManifestBytes);
    if (!signature)
        return fail(std::string(errNoSignature));
    auto key = parsePublicKey(updateKey);
    if (!key)
        return fail(std::string(errNoKey));
    // The signature covers the manifest's exact bytes, so it is checked on the raw text and before
    // parsing; the parser sees only signed input.
    if (!verifySignature(*key, *manifestBytes, *signature))
        return fail(std::string(errBadSignature));

    json document = TRY(parseJson(*manifestBytes));
    Manifest manifest;
    TRY(readValue(document, manifest));
    if (manifest.name != build::slug)
        return failf("Paket ist für {}, nicht für {}", quoteText(manifest.name),
                     quoteText(build::slug));

    // Entries the manifest does not list are not looked at here, and the installer extracts only
    // listed ones. Hashing piece by piece avoids holding a large file in memory.
    for (const File& file : manifest.files) {
        Sha256 hash;
        auto read = readEntry(archive, std::string(payloadPrefix) + file.path,
                              [&hash](std::string_view piece) -> Result<> {
                                  hash.update(piece);
                                  return {};
                              });
        if (!read)
            return failf("Datei {} fehlt im Paket", file.path);
        if (hexLower(hash.finish()) != file.sha256)
            return failf("Prüfsumme von {} stimmt nicht", file.path);
    }
    return manifest;
}

int64_t installedLevel() {
    int64_t level = 0;
    const std::string_view text = build::level;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
    // The whole text must be a number: "41a" stops before the "a" and counts as 0, as does an
    // empty or overflowing text.
    if (ec != std::errc() || end != text.data() + text.size())
        return 0;
    return level;
}

Result<> checkManifest(const Manifest& manifest) {
    return checkManifest(manifest, installedLevel());
}

Result<> checkManifest(const Manifest& manifest, int64_t installed) {
    if (manifest.level <= installed)
        return failf("Stand {} (Version {}) ist bereits installiert", manifest.level,
                     manifest.version);
    // With level 41 installed, an "update" to 42 requiring 41 passes, while one to 43 requiring 42
    // is refused with a pointer to update-42. Other types skip this test and need only a higher
    // level.
    if (manifest.type == "update" && manifest.requiresLevel != installed)
        return failf("dieses Update braucht Stand {}, installiert ist Stand {} – bitte update-{} "
                     "zuerst einspielen",
                     manifest.requiresLevel, installed, installed + 1);
    return {};
}

std::string createdText(const Manifest& manifest) {
    // Adding the offset before gmtime_r gives the manifest's clock time whatever the machine's
    // time zone.
    const time_t shifted = static_cast<time_t>(manifest.created.seconds + manifest.createdOffset);
    struct tm tm {};
    (void)gmtime_r(&shifted, &tm);
    return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1,
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

} // namespace zorna::update
