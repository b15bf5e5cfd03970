/*
 * Copies stored records and agent results into the browser's answer records, field by field, so a
 * field added to the store stays out of the answers until it is copied here. The `of` functions
 * build the records; the two toJson overloads then extend the JSON of a nested record with further
 * members. Nothing here keeps state or reports an error.
 */
#include "web/answers.hpp"

#include <algorithm>

#include "web/idna.hpp"

namespace zorna::web {

ActivityEntry ActivityEntry::of(const store::Activity& stored) {
    return {.time = stored.time, .user = stored.user, .text = stored.text};
}

std::optional<std::vector<ActivityEntry>>
recentActivity(const std::optional<std::vector<store::Activity>>& log, size_t limit) {
    // Only an unset or empty log gives null; a limit of 0 on a filled log gives an empty list.
    if (!log || log->empty())
        return std::nullopt;
    std::vector<ActivityEntry> page;
    page.reserve(std::min(log->size(), limit));
    // Reads from the front without sorting, so the order is the log's own: 3 entries with limit 10
    // give all 3.
    for (size_t i = 0; i < log->size() && i < limit; ++i)
        page.push_back(ActivityEntry::of((*log)[i]));
    return page;
}

DomainEntry DomainEntry::of(const store::Domain& stored) {
    // A name without a Unicode form gets an empty `display`, which jsonFields then omits.
    return {.name = stored.name,
            .display = unicodeDomain(stored.name).value_or(""),
            .php = stored.php,
            .www = stored.www,
            .ssl = stored.ssl,
            .sslDate = stored.sslDate,
            .sysUser = stored.sysUser,
            .created = stored.created};
}

DomainDetail DomainDetail::of(const store::Domain& stored) {
    const store::PhpValues& php = stored.phpSettings;
    // An SFTP setting never stored reads as off.
    return {.domain = DomainEntry::of(stored),
            .sftp = stored.sftp.value_or(false),
            .phpSettings = {.memoryLimit = php.memoryLimit,
                            .uploadMaxFilesize = php.uploadMaxFilesize,
                            .postMaxSize = php.postMaxSize,
                            .maxExecutionTime = php.maxExecutionTime,
                            .maxInputVars = php.maxInputVars,
                            .displayErrors = php.displayErrors}};
}

ojson toJson(const DomainDetail& detail) {
    ojson out = toJson(detail.domain);
    out["sftp"] = detail.sftp;
    out["php_settings"] = proto::toJson(detail.phpSettings);
    return out;
}

TaskEntry TaskEntry::of(const store::Task& stored, const proto::TaskRunState& run) {
    // `enabled` is the panel's stored value, the last three come from `run`.
    return {.id = stored.id,
            .kind = stored.kind,
            .target = stored.target,
            .args = stored.args,
            .schedule = stored.schedule,
            .enabled = stored.enabled,
            .lastStart = run.lastStart,
            .result = run.result,
            .next = run.next};
}

ojson toJson(const SftpAccess& access) {
    ojson out = proto::toJson(access.state);
    out["host"] = access.host;
    return out;
}

} // namespace zorna::web
