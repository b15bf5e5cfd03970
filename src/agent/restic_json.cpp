/*
 * Turns restic's JSON output into plain structs. Backup output goes line by line through
 * parseResticLine, whose status results ProgressThrottle passes on as text by way of progressText;
 * a snapshot list is parsed in one piece. The two paths differ in strictness: a backup line that
 * cannot be read becomes Kind::other, and missing members become zero or empty, while a bad
 * snapshot entry fails the whole list.
 */
#include "agent/restic_json.hpp"

#include <cmath>
#include <fmt/format.h>

#include "core/json.hpp"

namespace zorna::agent {
namespace {

int64_t intMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return 0;
    // A number written with a fraction or exponent is cut towards zero, 12.9 to 12.
    return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

double doubleMember(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string stringMember(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// restic 0.14 writes an error's text as {"message": …} or, for some errors, not at all.
std::string errorText(const json& line) {
    std::string text;
    if (const auto it = line.find("error"); it != line.end()) {
        if (it->is_string())
            text = it->get<std::string>();
        else if (it->is_object())
            text = stringMember(*it, "message");
    }
    // Covers a missing, empty or oddly typed error, so the message is never empty. With the item
    // /a and no text it reads "/a: Fehler".
    if (text.empty())
        text = "Fehler";
    const std::string item = stringMember(line, "item");
    return item.empty() ? text : fmt::format("{}: {}", item, text);
}

} // namespace

ResticLine parseResticLine(std::string_view text) {
    ResticLine out;
    if (!text.starts_with('{'))
        return out;
    auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object())
        return out;
    const json& line = *parsed;
    const std::string type = stringMember(line, "message_type");
    if (type == "status") {
        out.kind = ResticLine::Kind::status;
        // restic reports a fraction: 0.427 becomes 42.7. The clamp keeps the range the struct
        // promises.
        out.percent = std::clamp(doubleMember(line, "percent_done") * 100.0, 0.0, 100.0);
        out.filesDone = intMember(line, "files_done");
        out.totalFiles = intMember(line, "total_files");
    } else if (type == "summary") {
        out.kind = ResticLine::Kind::summary;
        out.summary.snapshotId = stringMember(line, "snapshot_id").substr(0, 8);
        out.summary.dataAdded = intMember(line, "data_added");
        out.summary.files = intMember(line, "total_files_processed");
        out.summary.seconds = doubleMember(line, "total_duration");
    } else if (type == "error") {
        out.kind = ResticLine::Kind::error;
        out.message = errorText(line);
    }
    return out;
}

std::string progressText(const ResticLine& status) {
    // Rounded down, so 99.9 still shows 99 and 100 appears only when the figure is reached.
    return fmt::format("{} % ({} von {} Dateien)", static_cast<int>(std::floor(status.percent)),
                       status.filesDone, status.totalFiles);
}

std::optional<std::string> ProgressThrottle::take(const ResticLine& status, Clock::time_point now) {
    if (last_ && now - *last_ < interval_)
        return std::nullopt;
    // Moves only when a text is let through. With an interval of one second, lines at 0, 0.6 and
    // 1.1 s give texts at 0 and 1.1, and the next is due from 2.1.
    last_ = now;
    return progressText(status);
}

Result<std::vector<ResticSnapshot>> parseResticSnapshots(std::string_view output) {
    const json list = TRY(parseJson(output));
    if (!list.is_array())
        return fail("restic snapshots: Liste erwartet");
    std::vector<ResticSnapshot> out;
    for (const json& entry : list) {
        if (!entry.is_object())
            return fail("restic snapshots: Objekt erwartet");
        ResticSnapshot snapshot;
        snapshot.shortId = stringMember(entry, "short_id");
        // Falls back to the first eight characters of the full id, the same length the backup
        // summary is cut to.
        if (snapshot.shortId.empty())
            snapshot.shortId = stringMember(entry, "id").substr(0, 8);
        auto time = parseRFC3339(stringMember(entry, "time"));
        if (snapshot.shortId.empty() || !time)
            return fail("restic snapshots: Sicherung ohne Kennung oder Zeit");
        snapshot.time = *time;
        // Tags are optional: without an array the list stays empty, and entries that are no
        // strings are skipped.
        if (const auto tags = entry.find("tags"); tags != entry.end() && tags->is_array())
            for (const json& tag : *tags)
                if (tag.is_string())
                    snapshot.tags.push_back(tag.get<std::string>());
        out.push_back(std::move(snapshot));
    }
    return out;
}

} // namespace zorna::agent
