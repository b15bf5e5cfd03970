/*
 * Manages the SFTP access of a site's system user, which consists of a group membership, a key
 * file and the password field in the shadow database. The actions that change something go through
 * changeSite, which normalizes and validates the domain, takes its lock and resolves the user
 * before the action's own body runs; sftpGet just reads and calls checkedSite directly. Keys go
 * through parsePublicKey when added and again when read back from the file, so ids and
 * fingerprints are derived from the key data and not stored. Accounts are read through the hooks
 * of sftpAccounts and changed with gpasswd and chpasswd, while sshd itself reports its settings.
 * In test mode a fixed sample stands in for the system's state.
 */
#include "agent/sftp.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <crypt.h>
#include <grp.h>
#include <memory>
#include <mutex>
#include <shadow.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/account_entry.hpp"
#include "agent/domains.hpp"
#include "agent/runner.hpp"
#include "agent/site_check.hpp"
#include "agent/site_layout.hpp"
#include "agent/site_tree.hpp"
#include "agent/ssh_access.hpp"
#include "core/crypto.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

constexpr std::string_view errInvalidDomain = "ungültiger Domainname";
constexpr std::string_view errKeyMissing = "Kein Schlüssel angegeben";
constexpr std::string_view errKeyTooLong = "Der Schlüssel ist länger als 16 KiB";
constexpr std::string_view errKeyLines = "Der Schlüssel muss genau eine Zeile sein";
constexpr std::string_view errKeyOptions =
    "Optionen vor dem Schlüssel (command=, from= …) sind nicht erlaubt";
constexpr std::string_view errKeyType =
    "Schlüsseltyp nicht unterstützt – erlaubt sind ssh-ed25519, ecdsa-sha2-nistp256/384/521, "
    "sk-ssh-ed25519@openssh.com, sk-ecdsa-sha2-nistp256@openssh.com und ssh-rsa ab 3072 Bit";
constexpr std::string_view errKeyBase64 =
    "Die Schlüsseldaten fehlen oder sind kein gültiges Base64";
constexpr std::string_view errKeyComment = "Kommentar: höchstens 100 druckbare ASCII-Zeichen";
constexpr std::string_view errKeyId = "ungültige Schlüssel-ID";

constexpr size_t passwordLength = 24;
constexpr size_t maxKeyText = 16 * 1024;
constexpr size_t maxComment = 100;
constexpr size_t minRsaBits = 3072;

// What test mode answers: a real key, so its id and fingerprint are the parser's.
constexpr std::string_view sampleKey = "ssh-ed25519 "
                                       "AAAAC3NzaC1lZDI1NTE5AAAAILv++l3Bphp0HVGyaD0CDVtbfgv/"
                                       "izVPFNjGr1gmHl5G admin@example.com";

// The ECDSA curves: the blob's curve name and the length of its uncompressed point.
struct Curve {
    std::string_view name;
    // One format byte and two coordinates: 1 + 2 * 32 = 65 for nistp256, 1 + 2 * 66 = 133 for
    // nistp521.
    size_t pointSize;
};

// What checkBlob expects of one key type. The curve is read for ecdsa alone and stays empty for
// the other kinds.
struct KeyType {
    std::string_view name;
    enum Kind { ed25519, ecdsa, rsa } kind;
    Curve curve{};
    bool securityKey = false; // FIDO: an application string follows the public key
};

// A row here makes parsePublicKey accept the type and looksLikeOptions recognize it. The list in
// errKeyType is separate text and has to be kept in step.
constexpr KeyType keyTypes[] = {
    {"ssh-ed25519", KeyType::ed25519},
    {"ecdsa-sha2-nistp256", KeyType::ecdsa, {"nistp256", 65}},
    {"ecdsa-sha2-nistp384", KeyType::ecdsa, {"nistp384", 97}},
    {"ecdsa-sha2-nistp521", KeyType::ecdsa, {"nistp521", 133}},
    {"sk-ssh-ed25519@openssh.com", KeyType::ed25519, {}, true},
    {"sk-ecdsa-sha2-nistp256@openssh.com", KeyType::ecdsa, {"nistp256", 65}, true},
    {"ssh-rsa", KeyType::rsa},
};

// The match is exact and case-sensitive. The pointer leads into the constant table, so it stays
// valid.
const KeyType* findKeyType(std::string_view name) {
    for (const KeyType& t : keyTypes)
        if (t.name == name)
            return &t;
    return nullptr;
}

// The kind marks a refusal of the input, in words meant for the caller, as opposed to a failure of
// the system.
Error refused(std::string_view text) {
    return Error(std::string(text), ErrorKind::refused);
}

// The SSH wire format's length-prefixed strings, read from the front.
class BlobReader {
public:
    // Holds a view and returns views into it, so the blob must outlive the reader and the strings
    // taken from it.
    explicit BlobReader(std::string_view blob) : rest_(blob) {}
    // On a short or overlong field nothing is consumed, so repeated calls keep failing.
    std::optional<std::string_view> string() {
        if (rest_.size() < 4)
            return std::nullopt;
        // Read as unsigned char, since a plain char of 0x80 or more could be sign-extended and
        // spoil the sum. The length is big-endian: 00 00 00 0b gives 11, the length of
        // "ssh-ed25519".
        const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
        const uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
                           uint32_t{p[3]};
        // The size is at least 4 here, so the subtraction cannot wrap. Written as 4 + n, a length
        // of 0xffffffff would wrap to 3 in 32 bits and pass.
        if (n > rest_.size() - 4)
            return std::nullopt;
        std::string_view out = rest_.substr(4, n);
        rest_.remove_prefix(4 + n);
        return out;
    }
    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// The bits of a positive mpint; 0 for a negative or malformed one.
size_t mpintBits(std::string_view mpint) {
    // The top bit of the first byte is the sign, so a positive number that has it set carries a
    // zero byte in front.
    if (!mpint.empty() && (static_cast<unsigned char>(mpint[0]) & 0x80))
        return 0;
    while (!mpint.empty() && mpint[0] == '\0')
        mpint.remove_prefix(1);
    if (mpint.empty())
        return 0;
    // Whole bytes after the first, plus the bits used in the first. A 3072-bit modulus is a zero
    // byte, stripped above, and 384 bytes led by one of at least 0x80: 383 * 8 + 8 = 3072.
    return (mpint.size() - 1) * 8 +
           static_cast<size_t>(std::bit_width(static_cast<unsigned char>(mpint[0])));
}

// The blob checked against its type, every field and nothing after the last.
Result<> checkBlob(const KeyType& type, std::string_view blob) {
    const Error mismatch =
        refused(fmt::format("Die Schlüsseldaten passen nicht zum Typ {}", type.name));
    BlobReader r(blob);
    // The blob repeats the type name, and it must agree with the word in front of the data. A
    // missing string compares unequal too.
    if (r.string() != type.name)
        return std::unexpected(mismatch);
    switch (type.kind) {
    case KeyType::ed25519: {
        auto pk = r.string();
        // An Ed25519 public key is 32 bytes long, also in its security key form.
        if (!pk || pk->size() != 32)
            return std::unexpected(mismatch);
        break;
    }
    case KeyType::ecdsa: {
        auto curve = r.string();
        auto point = r.string();
        // The byte 0x04 marks an uncompressed point. The size is compared first, so an empty point
        // is refused before its first byte would be read.
        if (curve != type.curve.name || !point || point->size() != type.curve.pointSize ||
            (*point)[0] != '\x04')
            return std::unexpected(mismatch);
        break;
    }
    case KeyType::rsa: {
        auto e = r.string();
        auto n = r.string();
        // Zero bits cover a negative number as well as the value zero.
        if (!e || !n || mpintBits(*e) == 0 || mpintBits(*n) == 0)
            return std::unexpected(mismatch);
        // Counted from the number's value and not from the field's length, so leading zero bytes
        // cannot lift a 2048-bit key over the limit.
        if (const size_t bits = mpintBits(*n); bits < minRsaBits)
            return std::unexpected(refused(
                fmt::format("RSA-Schlüssel mit {} Bit sind zu kurz, nötig sind mindestens {}", bits,
                            minRsaBits)));
        break;
    }
    }
    if (type.securityKey && !r.string())
        return std::unexpected(mismatch);
    // Bytes after the last field would give the same key another blob, and with it another id that
    // passes the duplicate check in sftpKeyAdd.
    if (!r.done())
        return std::unexpected(mismatch);
    return {};
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The next run of non-blanks, and the text after the blanks that follow it.
std::string_view nextToken(std::string_view& rest) {
    // Leading blanks are not skipped: text that starts with one yields an empty token, so callers
    // trim first. "ssh-rsa  AAAA me" yields "ssh-rsa" and leaves "AAAA me".
    size_t end = 0;
    while (end < rest.size() && !isBlank(rest[end]))
        ++end;
    std::string_view token = rest.substr(0, end);
    while (end < rest.size() && isBlank(rest[end]))
        ++end;
    rest.remove_prefix(end);
    return token;
}

// An unknown first word is an option list where a known type follows it (options may hold
// blanks inside quotes), or where it looks like one.
bool looksLikeOptions(std::string_view first, std::string_view rest) {
    // A word such as command="ls" counts as an option, while one ending in '=' may be padded key
    // data pasted without its type.
    if (first.find('=') != std::string_view::npos && !first.ends_with('='))
        return true;
    // This catches options without '=', as in "no-pty ssh-ed25519 AAAA", by the type name further
    // on. The rest is a copy of the view, so the caller's position does not move.
    while (!rest.empty())
        if (findKeyType(nextToken(rest)))
            return true;
    return false;
}

Result<std::string> decodeBase64(std::string_view text) {
    // Padding may be present or left out. Both forms decode to the same bytes, so they count as
    // the same key.
    if (auto padded = base64Decode(text, true))
        return padded;
    return base64Decode(text, false);
}

Result<> checkComment(std::string_view comment) {
    if (comment.size() > maxComment)
        return std::unexpected(refused(errKeyComment));
    // Bytes of 0x80 and above fail either way: where char is signed they are negative and fall
    // below 0x20, otherwise they exceed 0x7e. The length limit counts bytes, and an empty comment
    // passes.
    for (char c : comment)
        if (c < 0x20 || c > 0x7e)
            return std::unexpected(refused(errKeyComment));
    return {};
}

// Guards accountsOverride, which sftpAccounts copies and setSftpAccountsForTest replaces.
std::mutex accountsLock;
SftpAccounts accountsOverride;

Result<std::vector<std::string>> systemMembers(const std::string& group) {
    auto members = TRY(lookupAccountEntry<struct group>(
        group, ::getgrnam_r,
        [](const struct group& gr) {
            std::vector<std::string> out;
            // The list ends with a null pointer. It names the users entered in the group, not
            // those who have it merely as their primary group.
            for (char** m = gr.gr_mem; m && *m; ++m)
                out.emplace_back(*m);
            return out;
        },
        "getgrnam"));
    // A group that is not found reads as one without members, not as an error.
    return members.value_or(std::vector<std::string>{});
}

// No entry gives nullopt, while an entry without a field gives an empty string. The field is
// copied because the record points into the lookup's buffer.
Result<std::optional<std::string>> systemShadow(const std::string& user) {
    return lookupAccountEntry<spwd>(
        user, ::getspnam_r,
        [](const spwd& sp) { return std::string(sp.sp_pwdp ? sp.sp_pwdp : ""); }, "getspnam");
}

bool sshdInstalled() {
    // Both are required: the directory for drop-ins, which may be reached through a symlink, and
    // the sshd program.
    struct stat st {};
    return ::stat(sshdDropInDir().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           findProgram("sshd").has_value();
}

std::string normalDomain(std::string_view domain) {
    // The lock is taken by name, so spellings have to coincide first: " Example.COM " becomes
    // "example.com".
    return asciiLower(trimSpace(domain));
}

// The site's user once the domain, the server and the account are as they must be. Test mode
// asks nothing of the system.
Result<std::string> checkedSite(const std::string& domain) {
    // With an invalid domain the sshd check is skipped, so a missing sshd does not hide what
    // checkedSiteUser says about the name.
    if (proto::validDomain(domain) && !paths::dryRun() && !sshdInstalled())
        return fail(ErrorKind::unavailable, std::string(proto::errSshdNotInstalled));
    return checkedSiteUser(domain);
}

// `body` with the checked site's user, under the domain's lock.
template <class T, class F> Result<T> changeSite(std::string_view rawDomain, F body) {
    const std::string domain = normalDomain(rawDomain);
    if (!proto::validDomain(domain))
        return fail(ErrorKind::refused, std::string(errInvalidDomain));
    // A placeholder until the body runs. If the lock or the site check fails, TRY returns that
    // error and this one is not seen.
    Result<T> out = fail("nicht ausgeführt");
    TRY(withDomainLock(domain, [&]() -> Result<> {
        const std::string user = TRY(checkedSite(domain));
        // The body's failure is kept in out while the lambda itself succeeds, so it reaches the
        // caller as the body reported it.
        out = body(user);
        return {};
    }));
    return out;
}

Result<bool> isMember(const std::string& user) {
    const std::vector<std::string> members = TRY(sftpAccounts().members(sftpGroup()));
    return std::ranges::find(members, user) != members.end();
}

Result<std::string> shadowField(const std::string& user) {
    std::optional<std::string> field = TRY(sftpAccounts().shadow(user));
    // A missing entry reads as empty, which is neither a password to shadowHasPassword nor the "!"
    // that sftpSet replaces.
    return field.value_or("");
}

Result<SshdSettings> sshdSettings(const std::string& user) {
    // sshd refuses to run without its privilege separation directory, even when it is merely to
    // print its settings.
    TRY(ensurePrivsepDir());
    // -T prints the effective settings, and -C applies the Match blocks that fit this user, so the
    // answer can differ from the global configuration.
    RunResult r = run("sshd", {"-T", "-C", "user=" + user + ",host=localhost,addr=127.0.0.1"});
    if (r.error)
        return std::unexpected(wrap("SSH-Einstellungen nicht gelesen: {}", *r.error));
    return parseSshdSettings(r.output);
}

Result<proto::SftpState> currentState(const std::string& user) {
    proto::SftpState state;
    state.user = user;
    state.enabled = TRY(isMember(user));
    for (PublicKey& key : TRY(readKeyFile(user)))
        state.keys.push_back(std::move(key.info));
    // The answer tells whether a password is set; the hash itself stays out of it.
    state.password = shadowHasPassword(TRY(shadowField(user)));
    const SshdSettings sshd = TRY(sshdSettings(user));
    state.port = sshd.port;
    state.passwordLogin = sshd.passwordLogin;
    return state;
}

PublicKey parsedSample() {
    // Dereferenced without a check, so sampleKey has to remain a key that parsePublicKey accepts.
    return *parsePublicKey(sampleKey);
}

proto::SftpState sampleState(const std::string& user, bool enabled) {
    proto::SftpState state;
    state.enabled = enabled;
    state.user = user;
    state.port = 22;
    state.keys = {parsedSample().info};
    state.password = false;
    state.passwordLogin = true;
    return state;
}

std::string keyFileText(const std::vector<PublicKey>& keys) {
    // The heading starts with '#', which readKeyFile skips and sshd ignores.
    std::string text =
        fmt::format("# verwaltet von {} – Änderungen werden überschrieben\n", build::slug);
    for (const PublicKey& key : keys)
        text += keyLine(key) + "\n";
    return text;
}

// The directory root's alone to write: whoever can write it can add keys for any site.
Result<> ensureKeysDir() {
    const std::string dir = sftpKeysDir();
    TRY(makeDirs(dir, 0755));
    struct stat st {};
    // lstat does not follow links, so a symlink in the directory's place is refused even if it
    // leads to a directory.
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(errnoError(errno, "stat " + dir));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return failf("{} ist kein Verzeichnis des Agenten", dir);
    // The directory may have existed with another mode. The mask includes the setuid, setgid and
    // sticky bits, so 02755 is set back to 0755 as well.
    if ((st.st_mode & 07777) != 0755 && ::chmod(dir.c_str(), 0755) != 0)
        return std::unexpected(errnoError(errno, "chmod " + dir));
    return {};
}

// The file replaced whole, or removed once it holds no key.
Result<> writeKeyFile(const std::string& user, const std::vector<PublicKey>& keys) {
    // The list is the file's whole new content, so callers read the present keys first and pass
    // them along with their change.
    const std::string path = sftpKeyFile(user);
    if (keys.empty()) {
        if (paths::dryRun()) {
            removeFile(path);
            return {};
        }
        // A file that is already gone counts as removed, so the removal can be repeated.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(errnoError(errno, "unlink " + path));
        return {};
    }
    if (!paths::dryRun())
        TRY(ensureKeysDir());
    TRY(writeFile(path, keyFileText(keys), 0644));
    // The umask may have taken the bits sshd's privilege-separated child needs to read it.
    if (!paths::dryRun() && ::chmod(path.c_str(), 0644) != 0)
        return std::unexpected(errnoError(errno, "chmod " + path));
    return {};
}

Result<std::string> sha512Crypt(const std::string& password) {
    char random[16];
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // continues at the first byte still missing.
    for (size_t got = 0; got < sizeof random;) {
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::unexpected(errnoError(errno, "getrandom"));
        got += static_cast<size_t>(n);
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // The prefix "$6$" selects SHA-512, and a count of 0 takes the library's default cost. The
    // random bytes become the salt, so equal passwords get different hashes.
    if (!::crypt_gensalt_rn("$6$", 0, random, sizeof random, setting, sizeof setting))
        return std::unexpected(errnoError(errno, "crypt_gensalt"));
    // crypt_data is tens of kilobytes large, too much to put on a thread's stack lightly.
    auto data = std::make_unique<crypt_data>();
    const char* hash = ::crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    // libcrypt can report failure with a string such as "*0" instead of null, so just a result
    // starting with '$' counts. The hash lies inside data and must be copied before that is wiped.
    std::string out = hash && hash[0] == '$' ? std::string(hash) : std::string();
    ::explicit_bzero(data.get(), sizeof(crypt_data));
    if (out.empty())
        return fail("Passwort-Hash nicht berechnet");
    return out;
}

// The shadow field through chpasswd's standard input: neither it nor a password is ever an
// argument, which every user of the machine could read in /proc.
Result<> setShadowField(const std::string& user, const std::string& field) {
    // The log says that a hash is set but does not show it; a marker such as "*" is printed as it
    // is.
    if (paths::dryRun())
        logf("[test] setze das Passwortfeld von {} auf {}", user,
             field.starts_with('$') ? "einen SHA-512-Hash" : field);
    RunOptions options;
    // chpasswd reads one "user:field" line. With -e it stores the field as given, which is what
    // lets "*" through as well as a finished hash.
    options.input = user + ":" + field + "\n";
    if (RunResult r = run(options, "chpasswd", {"-e"}); r.error)
        return std::unexpected(wrap("Passwort von {} nicht geändert: {}", *r.error, user));
    return {};
}

// gpasswd -d fails for a user who is not in the group, so callers ask isMember before removing,
// except in test mode.
Result<> setMembership(const std::string& user, bool member) {
    const std::string group = sftpGroup();
    RunResult r = run("gpasswd", {member ? "-a" : "-d", user, group});
    if (!r.error)
        return {};
    if (member)
        return std::unexpected(
            wrap("{} nicht in Gruppe {} aufgenommen: {}", *r.error, user, group));
    return std::unexpected(wrap("{} nicht aus Gruppe {} entfernt: {}", *r.error, user, group));
}

// An id as parsePublicKey makes them: 16 lower-case hex digits.
Result<> checkKeyId(std::string_view id) {
    // Upper-case digits are refused because sftpKeyDelete compares ids as exact text.
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (id.size() != 16 || !std::ranges::all_of(id, hex))
        return std::unexpected(refused(errKeyId));
    return {};
}

} // namespace

// Takes one line of type, Base64 data and optional comment, and refuses anything else with a
// message fit for the user. The stored type name comes from the table and the id and fingerprint
// from the data, so the result depends on the input text for its comment alone.
Result<PublicKey> parsePublicKey(std::string_view text) {
    // One line end, either \n or \r\n, is forgiven. After "key\r\n\r\n" a line end remains, and
    // the check below refuses it.
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    if (text.ends_with('\r'))
        text.remove_suffix(1);
    if (text.size() > maxKeyText)
        return std::unexpected(refused(errKeyTooLong));
    // The length is given because the set contains a zero byte, at which a plain literal would
    // end. A line break let through here could add a second line to the key file.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return std::unexpected(refused(errKeyLines));
    std::string_view rest = trimBlanks(text);
    if (rest.empty())
        return std::unexpected(refused(errKeyMissing));
    const std::string_view typeName = nextToken(rest);
    const KeyType* type = findKeyType(typeName);
    if (!type)
        return std::unexpected(
            refused(looksLikeOptions(typeName, rest) ? errKeyOptions : errKeyType));
    const std::string_view encoded = nextToken(rest);
    auto blob = decodeBase64(encoded);
    if (encoded.empty() || !blob || blob->empty())
        return std::unexpected(refused(errKeyBase64));
    TRY(checkBlob(*type, *blob));
    // All that follows the data is the comment, with its inner blanks kept.
    const std::string_view comment = trimBlanks(rest);
    TRY(checkComment(comment));

    // Hashed over the decoded data, so neither the comment nor the padding changes the id or the
    // fingerprint.
    const std::string digest = sha256(*blob);
    PublicKey key;
    key.type = std::string(type->name);
    key.blob = std::move(*blob);
    key.comment = std::string(comment);
    // The first 8 of the digest's 32 bytes as 16 hex digits, the form checkKeyId asks for.
    key.info.id = hexLower(digest).substr(0, 16);
    key.info.type = key.type;
    // Without padding, as ssh-keygen prints fingerprints: the 32 bytes become 43 characters.
    key.info.fingerprint = "SHA256:" + base64Encode(digest, false);
    key.info.comment = key.comment;
    return key;
}

std::string keyLine(const PublicKey& key) {
    // The line is rebuilt from the checked parts instead of copying the user's text, and
    // parsePublicKey reads it back as the same key.
    std::string line = key.type + " " + base64Encode(key.blob);
    if (!key.comment.empty())
        line += " " + key.comment;
    return line;
}

SshdSettings parseSshdSettings(std::string_view sshdT) {
    // Settings that do not occur in the output keep the defaults of SshdSettings.
    SshdSettings out;
    bool portSeen = false;
    while (!sshdT.empty()) {
        const size_t lf = sshdT.find('\n');
        std::string_view line = trimSpace(sshdT.substr(0, lf));
        sshdT.remove_prefix(lf == std::string_view::npos ? sshdT.size() : lf + 1);
        std::string_view value = line;
        const std::string_view keyword = nextToken(value);
        value = trimSpace(value);
        // sshd prints a line for each port it listens on, and the first valid one counts: "port
        // 22" before "port 2222" gives 22.
        if (keyword == "port" && !portSeen) {
            int64_t port = 0;
            // At most five digits keep std::stoll from overflowing. "70000" passes this test but
            // not the range below, so a later port line can still count.
            const bool digits =
                !value.empty() && value.size() <= 5 &&
                std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
            if (digits)
                port = std::stoll(std::string(value));
            if (port >= 1 && port <= 65535) {
                out.port = port;
                portSeen = true;
            }
        } else if (keyword == "passwordauthentication") {
            // Any value but "yes" means off, and the last such line decides.
            out.passwordLogin = value == "yes";
        }
    }
    return out;
}

bool shadowHasPassword(std::string_view field) {
    // Crypt hashes as sha512Crypt makes them start with '$'. "*", "!" and a locked "!$6$..."
    // therefore count as no password.
    return field.starts_with('$');
}

std::string sftpKeyFile(const std::string& user) {
    return joinPath(sftpKeysDir(), user);
}

Result<std::vector<PublicKey>> readKeyFile(const std::string& user) {
    const std::string path = sftpKeyFile(user);
    bool missing = false;
    auto text = readFile(path, &missing);
    if (!text) {
        // A missing file is the normal state of a user without keys, since writeKeyFile removes
        // the file along with the last key.
        if (missing)
            return std::vector<PublicKey>{};
        return std::unexpected(text.error());
    }
    std::vector<PublicKey> keys;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        const std::string_view line = trimBlanks(rest.substr(0, lf));
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (line.empty() || line.starts_with('#'))
            continue;
        // A line that does not parse is logged and left out of the list, so it is also absent from
        // the file once that is next rewritten.
        if (auto key = parsePublicKey(line))
            keys.push_back(std::move(*key));
        else
            logf("Zeile in {} übergangen: {}", path, key.error().message());
    }
    return keys;
}

SftpAccounts sftpAccounts() {
    SftpAccounts out;
    {
        // The hooks are copied under the lock and called after it is released, so a slow lookup
        // holds up nobody. Each empty hook falls back to the system's on its own.
        std::lock_guard guard(accountsLock);
        out = accountsOverride;
    }
    if (!out.members)
        out.members = systemMembers;
    if (!out.shadow)
        out.shadow = systemShadow;
    return out;
}

void setSftpAccountsForTest(SftpAccounts accounts) {
    // Passing empty hooks brings the system lookups back.
    std::lock_guard guard(accountsLock);
    accountsOverride = std::move(accounts);
}

Result<proto::SftpState> sftpGet(const proto::SftpDomainParams& p) {
    const std::string user = TRY(checkedSite(normalDomain(p.domain)));
    if (paths::dryRun()) {
        logf("[test] lese den SFTP-Zugang von {}", user);
        return sampleState(user, true);
    }
    return currentState(user);
}

Result<proto::SftpState> sftpSet(const proto::SftpSetParams& p) {
    return changeSite<proto::SftpState>(
        p.domain, [&](const std::string& user) -> Result<proto::SftpState> {
            if (p.enabled) {
                // The drop-in must be in place before the first user may log in through it.
                TRY(writeSshAccess());
                // Test mode does not ask for the present membership, so the command is issued
                // every time.
                if (paths::dryRun() || !TRY(isMember(user)))
                    TRY(setMembership(user, true));
                // useradd's "!" refuses key logins too where PAM is off; "*" refuses passwords
                // only.
                if (paths::dryRun() || TRY(shadowField(user)) == "!")
                    TRY(setShadowField(user, "*"));
            } else if (paths::dryRun() || TRY(isMember(user))) {
                // Switching off ends the membership alone. Keys and password field stay as they
                // are and apply again after switching on.
                TRY(setMembership(user, false));
            }
            if (paths::dryRun())
                return sampleState(user, p.enabled);
            // Read back from the system, so the answer shows what is in force and not what was
            // requested.
            return currentState(user);
        });
}

Result<proto::SftpKey> sftpKeyAdd(const proto::SftpKeyAddParams& p) {
    return changeSite<proto::SftpKey>(
        p.domain, [&](const std::string& user) -> Result<proto::SftpKey> {
            PublicKey key = TRY(parsePublicKey(p.key));
            std::vector<PublicKey> keys =
                paths::dryRun() ? std::vector<PublicKey>{parsedSample()} : TRY(readKeyFile(user));
            // Compared by key data, so the same key under another comment is a duplicate. This
            // comes before the count, so a known key is reported as existing even when the list is
            // full.
            if (std::ranges::any_of(keys, [&](const PublicKey& k) { return k.blob == key.blob; }))
                return fail(ErrorKind::exists, std::string(proto::errSftpKeyExists));
            if (keys.size() >= proto::maxSftpKeys)
                return fail(ErrorKind::refused, std::string(proto::errSftpTooManyKeys));
            keys.push_back(key);
            TRY(writeKeyFile(user, keys));
            return key.info;
        });
}

Result<proto::SftpKey> sftpKeyDelete(const proto::SftpKeyDeleteParams& p) {
    // Checked before the domain and its lock, so a malformed id gets the same answer for any site.
    TRY(checkKeyId(p.id));
    return changeSite<proto::SftpKey>(
        p.domain, [&](const std::string& user) -> Result<proto::SftpKey> {
            std::vector<PublicKey> keys =
                paths::dryRun() ? std::vector<PublicKey>{parsedSample()} : TRY(readKeyFile(user));
            auto it =
                std::ranges::find_if(keys, [&](const PublicKey& k) { return k.info.id == p.id; });
            if (it == keys.end())
                return fail(ErrorKind::notFound, std::string(proto::errSftpKeyNotFound));
            // Copied first, because erase destroys the entry the iterator points to.
            proto::SftpKey removed = it->info;
            keys.erase(it);
            TRY(writeKeyFile(user, keys));
            return removed;
        });
}

Result<proto::SftpPassword> sftpPasswordSet(const proto::SftpDomainParams& p) {
    return changeSite<proto::SftpPassword>(
        p.domain, [&](const std::string& user) -> Result<proto::SftpPassword> {
            // The plain password exists in this answer alone. The system keeps the hash, so it
            // cannot be shown again, just replaced by another call.
            std::string password = TRY(randomPassword(passwordLength));
            // The hash is complete before the field is touched, so a failure in computing it
            // leaves the old password in force.
            TRY(setShadowField(user, TRY(sha512Crypt(password))));
            return proto::SftpPassword{std::move(password)};
        });
}

Result<proto::NoData> sftpPasswordDelete(const proto::SftpDomainParams& p) {
    return changeSite<proto::NoData>(p.domain,
                                     [&](const std::string& user) -> Result<proto::NoData> {
                                         // No password matches "*", while key logins go on
                                         // working. The group membership is left alone.
                                         TRY(setShadowField(user, "*"));
                                         return proto::NoData{};
                                     });
}

Result<> removeSiteSftp(const std::string& user) {
    // Called on the spot, so that a failure of any step inside ends up in one result and gets the
    // same wrapping below.
    auto removed = [&]() -> Result<> {
        if (paths::dryRun() || TRY(isMember(user)))
            TRY(setMembership(user, false));
        // An empty list removes the file. The membership went first, so a failure here leaves the
        // user outside the group already, and a second call skips that step and tries the file
        // again.
        return writeKeyFile(user, {});
    }();
    if (!removed)
        return std::unexpected(
            wrap("SFTP-Zugang von {} nicht entfernt: {}", removed.error(), user));
    return {};
}

} // namespace zorna::agent
