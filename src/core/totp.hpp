#pragma once
// Time-based one-time codes (HOTP/TOTP with HMAC-SHA1, six digits, 30-second steps) and the
// base32 text authenticator apps exchange secrets in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorna {

// Upper-case base32 of the alphabet A–Z, 2–7; with `pad`, '=' up to a multiple of eight.
std::string base32Encode(std::string_view bytes, bool pad = true);
// Reads either case; blanks and trailing '=' are skipped. Nothing for any other character or
// a length no encoder produces.
std::optional<std::string> base32Decode(std::string_view text);

inline constexpr int64_t totpPeriod = 30;

// The code for one counter value: `digits` decimal digits, leading zeros kept.
std::string hotp(std::string_view key, uint64_t counter, int digits = 6);
// The step a moment belongs to: whole periods since the epoch.
uint64_t totpStep(int64_t unixSeconds);

// The step `code` was made for, looking one step either side of `unixSeconds`; only a step
// after `lastAccepted` counts, so a code once accepted is refused when it comes again.
std::optional<uint64_t> matchTotp(std::string_view key, std::string_view code, int64_t unixSeconds,
                                  uint64_t lastAccepted);

} // namespace zorna
