/*
 * Checks backup settings against fixed limits and a floor the caller passes in. The schedule is
 * tested first, then the keep counts, and the first violation becomes the refusal.
 */
#include "proto/backup.hpp"

#include <fmt/format.h>

namespace zorna::proto {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length test comes first because the indexing relies on it. "3:30" fails there, while "24:00"
// passes the digit tests and fails on hours <= 23.
bool validTime(std::string_view text) {
    if (text.size() != 5 || text[2] != ':' || !isDigit(text[0]) || !isDigit(text[1]) ||
        !isDigit(text[3]) || !isDigit(text[4]))
        return false;
    int hours = (text[0] - '0') * 10 + (text[1] - '0');
    int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    return hours <= 23 && minutes <= 59;
}

} // namespace

Result<> checkBackupSettings(const BackupSettingsParams& settings, const BackupKeep& floor) {
    if (settings.schedule && !validTime(*settings.schedule))
        return fail(ErrorKind::refused, std::string(errBackupBadTime));
    const std::tuple<std::string_view, int64_t, int64_t> counts[] = {
        {"keep-daily", settings.keep.daily, floor.daily},
        {"keep-weekly", settings.keep.weekly, floor.weekly},
        {"keep-monthly", settings.keep.monthly, floor.monthly},
    };
    // Both bounds are inclusive. A weekly count of 3 against a floor of 4 gives "keep-weekly muss
    // mindestens 4 sein".
    for (const auto& [name, value, least] : counts) {
        if (value < least)
            return fail(ErrorKind::refused, fmt::format("{} muss mindestens {} sein", name, least));
        if (value > maxBackupKeep)
            return fail(ErrorKind::refused,
                        fmt::format("{} darf höchstens {} sein", name, maxBackupKeep));
    }
    return {};
}

} // namespace zorna::proto
