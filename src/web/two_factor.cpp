/*
 * Checks second factors, limits wrong codes per login, keeps unconfirmed secrets for a while and
 * produces what a set-up shows: secret, URI, QR code and recovery codes. A caller reserves an
 * attempt from CodeLimiter, runs checkSecondFactor on the login's record and reports the outcome,
 * which reaches settle and moves the count. The record is changed in place, so the caller has to
 * save it. The limiter and the pending set-ups live in memory, each map under its own mutex.
 */
#include "web/two_factor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <qrencode.h>

#include "core/crypto.hpp"
#include "core/totp.hpp"
#include "paths/paths.hpp"
#include "web/panel.hpp"

namespace zorna::web {
namespace {

constexpr size_t secretBytes = 20;
constexpr size_t recoverySaltBytes = 16;
constexpr size_t recoveryHalf = 5;
constexpr int quietZone = 4;

// What people type: spaces and hyphens are only for reading, case does not matter.
std::string normalized(std::string_view code) {
    std::string out;
    for (char c : code) {
        if (c == ' ' || c == '-' || c == '\t')
            continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

bool isSixDigits(std::string_view code) {
    return code.size() == 6 && code.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string recoveryHash(std::string_view salt, std::string_view code) {
    return base64Encode(sha256(std::string(salt) + std::string(code)));
}

// Each code has its own salt, so the typed one is hashed anew for every entry. An entry whose salt
// does not decode is skipped. Erasing the match is what makes a code work once.
bool useRecoveryCode(store::User& user, std::string_view code) {
    auto& codes = user.recoveryCodes;
    for (auto it = codes.begin(); it != codes.end(); ++it) {
        auto salt = base64Decode(it->salt);
        if (salt && constantTimeEqual(recoveryHash(*salt, code), it->hash)) {
            codes.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace

// Lock 1 lasts 15 minutes, lock 2 30 minutes, lock 7 16 hours; lock 8 would be 32 hours and is cut
// to 24. The clamp also keeps the shift small however high the number climbs.
CodeLimiter::Clock::duration CodeLimiter::lockFor(int lockNumber) {
    // Doubled from the first lock on; past the sixth doubling the day is reached anyway.
    const int doublings = std::clamp(lockNumber - 1, 0, 7);
    return std::min<Clock::duration>(firstLock * (1 << doublings), longestLock);
}

CodeLimiter::Clock::duration CodeLimiter::blocked(const std::string& login) const {
    const auto now = now_();
    std::lock_guard lock(mu_);
    auto it = m_.find(login);
    if (it == m_.end() || !(now < it->second.until))
        return Clock::duration::zero();
    return it->second.until - now;
}

// Taking the place under the mutex is what stops parallel codes from exceeding the limit. With 8
// wrong and 1 pending another is let in; with 8 wrong and 2 pending the next is refused for as
// long as the coming lock would last.
std::expected<CodeLimiter::Attempt, CodeLimiter::Clock::duration>
CodeLimiter::reserve(const std::string& login) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    Count& c = m_[login];
    if (now < c.until)
        return std::unexpected(c.until - now);
    if (c.pending > 0 && c.wrong + c.pending >= wrongInARow)
        return std::unexpected(lockFor(c.locks + 1));
    ++c.pending;
    return Attempt(*this, login);
}

void CodeLimiter::reset(const std::string& login) {
    std::lock_guard lock(mu_);
    auto it = m_.find(login);
    if (it == m_.end())
        return;
    if (it->second.pending == 0)
        m_.erase(it);
    else
        it->second = Count{.pending = it->second.pending};
}

// Gives back the place that reserve took and applies the outcome; one that is neither failed nor
// succeeded changes nothing else. Returns true only for the failure that sets a lock.
bool CodeLimiter::settle(const std::string& login, AttemptOutcome outcome) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    auto it = m_.find(login);
    if (it == m_.end())
        return false;
    Count& c = it->second;
    --c.pending;
    bool locked = false;
    if (outcome == AttemptOutcome::failed && ++c.wrong >= wrongInARow) {
        // The run starts again at zero, so after the lock it takes ten more wrong codes to reach
        // the next, longer one.
        c.wrong = 0;
        c.until = now + lockFor(++c.locks);
        locked = true;
    } else if (outcome == AttemptOutcome::succeeded) {
        c.wrong = 0;
        c.locks = 0;
    }
    // An entry goes only when it holds nothing worth remembering. Past locks keep it alive, or the
    // next lock would start at 15 minutes again.
    if (c.wrong == 0 && c.locks == 0 && c.pending == 0 && !(now < c.until))
        m_.erase(it);
    return locked;
}

void PendingSetups::put(const std::string& login, std::string secret) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    // Sweeps the expired entries of all logins, so that abandoned set-ups do not pile up.
    std::erase_if(m_, [&](const auto& entry) { return !(now < entry.second.expires); });
    m_[login] = Entry{std::move(secret), now + lifetime};
}

std::optional<std::string> PendingSetups::get(const std::string& login) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    auto it = m_.find(login);
    if (it == m_.end())
        return std::nullopt;
    if (!(now < it->second.expires)) {
        m_.erase(it);
        return std::nullopt;
    }
    // A copy; the entry stays, so a mistyped first code can be tried again until drop or expiry.
    return it->second.secret;
}

void PendingSetups::drop(const std::string& login) {
    std::lock_guard lock(mu_);
    m_.erase(login);
}

Result<std::string> newTotpSecret() {
    return base32Encode(TRY(randomBytes(secretBytes)), false);
}

std::string otpauthUri(std::string_view login, std::string_view secret) {
    std::string name;
    // Unsigned, so that bytes above 127 format as two hex digits; "a@b" becomes "a%40b".
    for (unsigned char c : login) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~')
            name += static_cast<char>(c);
        else
            name += fmt::format("%{:02X}", c);
    }
    const std::string_view issuer = build::displayName;
    return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}&algorithm=SHA1&digits=6&period=30",
                       issuer, name, secret, issuer);
}

Result<std::string> qrSvg(std::string_view text) {
    const std::string input(text);
    // Version 0 lets the library pick the smallest symbol that fits, and the last argument keeps
    // upper and lower case apart.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
        QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!qr)
        return std::unexpected(errnoError(errno, "QR-Code nicht erzeugt"));
    const int width = qr->width;
    const int size = width + 2 * quietZone;
    // Each row's dark runs become one rectangle of the path: far fewer bytes than a square each.
    std::string path;
    for (int y = 0; y < width; ++y) {
        const unsigned char* row = qr->data + static_cast<size_t>(y) * width;
        for (int x = 0; x < width;) {
            // Only the lowest bit tells dark from light; the library uses the others for its own
            // marks.
            if (!(row[x] & 1)) {
                ++x;
                continue;
            }
            int run = 1;
            while (x + run < width && (row[x + run] & 1))
                ++run;
            // Seven dark modules from the top left corner give "M4 4h7v1h-7z": moved in by the
            // quiet zone, one unit high.
            path += fmt::format("M{} {}h{}v1h-{}z", x + quietZone, y + quietZone, run, run);
            x += run;
        }
    }
    return fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" "
                       "shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" "
                       "fill=\"#fff\"/><path fill=\"#000\" d=\"{1}\"/></svg>",
                       size, path);
}

Result<RecoveryCodes> makeRecoveryCodes() {
    RecoveryCodes out;
    for (size_t i = 0; i < recoveryCodeCount; ++i) {
        // 7 random bytes give 11 base32 symbols; the first 10 carry 50 random bits.
        const std::string symbols =
            normalized(base32Encode(TRY(randomBytes(7)), false).substr(0, 2 * recoveryHalf));
        const std::string salt = TRY(randomBytes(recoverySaltBytes));
        // The hash covers the raw salt bytes, while the record keeps them as base64;
        // useRecoveryCode decodes them before hashing.
        out.stored.push_back(
            store::RecoveryCode{.salt = base64Encode(salt), .hash = recoveryHash(salt, symbols)});
        out.shown.push_back(symbols.substr(0, recoveryHalf) + "-" + symbols.substr(recoveryHalf));
    }
    return out;
}

SecondFactor checkSecondFactor(store::User& user, std::string_view code, int64_t unixSeconds) {
    if (user.totpSecret.empty())
        return SecondFactor::refused;
    const std::string typed = normalized(code);
    if (typed.empty())
        return SecondFactor::refused;
    // Recovery codes have ten symbols, so six digits can only be a time code and are never tried
    // as a recovery code.
    if (isSixDigits(typed)) {
        auto key = base32Decode(user.totpSecret);
        if (!key)
            return SecondFactor::refused;
        // A negative stored step would turn into a huge unsigned number, so it counts as 0.
        const uint64_t last = user.totpStep > 0 ? static_cast<uint64_t>(user.totpStep) : 0;
        auto step = matchTotp(*key, typed, unixSeconds, last);
        if (!step)
            return SecondFactor::refused;
        user.totpStep = static_cast<int64_t>(*step);
        return SecondFactor::timeCode;
    }
    return useRecoveryCode(user, typed) ? SecondFactor::recoveryCode : SecondFactor::refused;
}

void countWrongCode(PanelState& panel, CodeLimiter::Attempt& code, const std::string& login) {
    if (code.failed())
        logAct(panel, "system",
               fmt::format("Zwei-Faktor-Anmeldung für {} gesperrt: {} falsche Bestätigungscodes",
                           login, CodeLimiter::wrongInARow));
}

} // namespace zorna::web
