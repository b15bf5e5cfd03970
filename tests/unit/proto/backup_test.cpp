/*
 * Checks that backup settings are refused with the right message when the time is not a strict
 * HH:MM or a keep count leaves its range, and that a status with nothing set up is written with
 * nulls.
 */
#include "proto/backup.hpp"

#include <gtest/gtest.h>

namespace zorna::proto {
namespace {

TEST(BackupSettingsCheck, RefusesBadTimesAndKeepCountsOutsideTheFloorAndCap) {
    const BackupKeep floor{7, 4, 6};
    struct Case {
        std::optional<std::string> schedule;
        BackupKeep keep;
        std::string_view refusal; // empty: accepted
    };
    // No schedule at all is accepted, but an empty string counts as a time and is refused. Each
    // refused row breaks just one rule, so the result does not depend on the order of the checks.
    const Case cases[] = {
        {"03:30", {7, 4, 6}, ""},
        {"00:00", {30, 52, 120}, ""},
        {"23:59", {7, 4, 6}, ""},
        {std::nullopt, {7, 4, 6}, ""},
        {"24:00", {7, 4, 6}, "ungültige Uhrzeit"},
        {"12:60", {7, 4, 6}, "ungültige Uhrzeit"},
        {"3:30", {7, 4, 6}, "ungültige Uhrzeit"},
        {"03:30 ", {7, 4, 6}, "ungültige Uhrzeit"},
        {"03-30", {7, 4, 6}, "ungültige Uhrzeit"},
        {"", {7, 4, 6}, "ungültige Uhrzeit"},
        {"+3:30", {7, 4, 6}, "ungültige Uhrzeit"},
        {"03:30", {6, 4, 6}, "keep-daily muss mindestens 7 sein"},
        {"03:30", {7, 3, 6}, "keep-weekly muss mindestens 4 sein"},
        {"03:30", {7, 4, -1}, "keep-monthly muss mindestens 6 sein"},
        {"03:30", {7, 4, maxBackupKeep + 1}, "keep-monthly darf höchstens 1000 sein"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schedule.value_or("null"));
        Result<> r = checkBackupSettings({c.schedule, c.keep}, floor);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            // Stops the test if the settings were accepted, as there would be no error to read
            // below.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.refusal);
            EXPECT_EQ(r.error().kind(), ErrorKind::refused);
        }
    }
}

TEST(BackupRecords, StatusWritesNullsForWhatIsNotSetUp) {
    BackupStatus status;
    // Only the counts are filled in; the four parts left at their defaults must appear as null,
    // not drop out of the object.
    status.keep = defaultBackupFloor;
    status.floor = defaultBackupFloor;
    EXPECT_EQ(toJson(status).dump(),
              R"({"repository":null,"schedule":null,"keep":{"daily":7,"weekly":4,"monthly":6},)"
              R"("floor":{"daily":7,"weekly":4,"monthly":6},"last":null,"next":null})");
}

} // namespace
} // namespace zorna::proto
