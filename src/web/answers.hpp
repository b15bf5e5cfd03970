#pragma once
// The records the browser API answers with: the browser's schema, declared apart from the
// store's, so that a change to store.json does not change an answer by accident. An answer that
// is a map in the API has its fields listed in ascending key order.
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "proto/database.hpp"
#include "proto/records.hpp"
#include "proto/sftp.hpp"
#include "proto/site.hpp"
#include "store/store.hpp"
#include "update/package.hpp"
#include "web/sysinfo.hpp"

namespace zorna::web {

// The record hooks of core/json, also under this module's name.
using zorna::readJson;
using zorna::toJson;

// One entry of the activity log.
struct ActivityEntry {
    Time time{};
    std::string user{};
    std::string text{};

    static ActivityEntry of(const store::Activity& stored);
};

constexpr auto jsonFields(const ActivityEntry&) {
    return std::tuple{field("time", &ActivityEntry::time), field("user", &ActivityEntry::user),
                      field("text", &ActivityEntry::text)};
}

// The first `limit` entries of the log, newest first; null when there are none.
std::optional<std::vector<ActivityEntry>>
recentActivity(const std::optional<std::vector<store::Activity>>& log, size_t limit);

// One hosted domain as GET /api/domains lists it.
struct DomainEntry {
    std::string name{};
    std::string display{}; // the Unicode form of a name with "xn--" labels; others have none
    std::string php{};
    bool www = false;
    bool ssl = false;
    Time sslDate{}; // the zero time while no certificate was issued
    std::string sysUser{};
    Time created{};

    static DomainEntry of(const store::Domain& stored);
};

constexpr auto jsonFields(const DomainEntry&) {
    return std::tuple{field("name", &DomainEntry::name),
                      field("display", &DomainEntry::display).omitWhenEmpty(),
                      field("php", &DomainEntry::php),
                      field("www", &DomainEntry::www),
                      field("ssl", &DomainEntry::ssl),
                      field("ssl_date", &DomainEntry::sslDate),
                      field("sys_user", &DomainEntry::sysUser),
                      field("created", &DomainEntry::created)};
}

// GET /api/domains/{name}: the domain as the list has it, then one member per capability the
// domain page shows. Written by a toJson of its own, which keeps the list's members in one place.
struct DomainDetail {
    DomainEntry domain{};
    bool sftp = false;                // SFTP access is on
    proto::PhpSettings phpSettings{}; // the site's own PHP values, {} while it has none

    static DomainDetail of(const store::Domain& stored);
};

ojson toJson(const DomainDetail& detail);

// GET and POST /api/domains/{name}/sftp: the agent's state of the site's access, then the host
// name the administrator reached the panel by, for the login line.
struct SftpAccess {
    proto::SftpState state{};
    std::string host{};
};

ojson toJson(const SftpAccess& access);

// One scheduled task of a site: the panel's copy, then what systemd knows of its runs (null
// where it knows nothing: never run, collected, or a timer that is off).
struct TaskEntry {
    std::string id{};
    std::string kind{};
    std::string target{};
    std::vector<std::string> args{};
    std::string schedule{};
    bool enabled = false;
    std::optional<Time> lastStart{};
    std::optional<std::string> result{};
    std::optional<Time> next{};

    static TaskEntry of(const store::Task& stored, const proto::TaskRunState& run);
};

constexpr auto jsonFields(const TaskEntry&) {
    return std::tuple{field("id", &TaskEntry::id),
                      field("kind", &TaskEntry::kind),
                      field("target", &TaskEntry::target),
                      field("args", &TaskEntry::args),
                      field("schedule", &TaskEntry::schedule),
                      field("enabled", &TaskEntry::enabled),
                      field("last_start", &TaskEntry::lastStart),
                      field("result", &TaskEntry::result),
                      field("next", &TaskEntry::next)};
}

// GET /api/domains/{name}/tasks.
struct TaskList {
    std::vector<TaskEntry> tasks{}; // a list, also when empty
};

constexpr auto jsonFields(const TaskList&) {
    return std::tuple{field("tasks", &TaskList::tasks)};
}

// The answer of an action that has nothing more to tell.
struct Done {
    bool ok = true;
};

constexpr auto jsonFields(const Done&) {
    return std::tuple{field("ok", &Done::ok)};
}

// GET /api/health (a map).
struct Health {
    std::string level{};
    bool ok = true;
    std::string version{};
};

constexpr auto jsonFields(const Health&) {
    return std::tuple{field("level", &Health::level), field("ok", &Health::ok),
                      field("version", &Health::version)};
}

// GET /api/me and a successful login: who is logged in.
struct LoggedIn {
    std::string user{};
};

constexpr auto jsonFields(const LoggedIn&) {
    return std::tuple{field("user", &LoggedIn::user)};
}

// A login refused for want of its second factor (401).
struct SecondFactorRefusal {
    std::string error{};
    bool secondFactor = true;
};

constexpr auto jsonFields(const SecondFactorRefusal&) {
    return std::tuple{field("error", &SecondFactorRefusal::error),
                      field("second_factor", &SecondFactorRefusal::secondFactor)};
}

// GET /api/account/totp.
struct TotpState {
    bool enabled = false;
};

constexpr auto jsonFields(const TotpState&) {
    return std::tuple{field("enabled", &TotpState::enabled)};
}

// POST /api/account/totp/setup: the secret to confirm, as text, as URI and as QR code.
struct TotpSetup {
    std::string secret{};
    std::string uri{};
    std::string svg{};
};

constexpr auto jsonFields(const TotpSetup&) {
    return std::tuple{field("secret", &TotpSetup::secret), field("uri", &TotpSetup::uri),
                      field("svg", &TotpSetup::svg)};
}

// POST /api/account/totp/enable: the recovery codes, shown this once.
struct ShownRecoveryCodes {
    std::vector<std::string> recoveryCodes{};
};

constexpr auto jsonFields(const ShownRecoveryCodes&) {
    return std::tuple{field("recovery_codes", &ShownRecoveryCodes::recoveryCodes)};
}

// GET /api/domains.
struct DomainList {
    std::vector<DomainEntry> domains{}; // a list, also when empty
};

constexpr auto jsonFields(const DomainList&) {
    return std::tuple{field("domains", &DomainList::domains)};
}

// GET /api/dashboard (a map).
struct DomainCounts {
    size_t ssl = 0;
    size_t total = 0;
};

constexpr auto jsonFields(const DomainCounts&) {
    return std::tuple{field("ssl", &DomainCounts::ssl), field("total", &DomainCounts::total)};
}

struct Dashboard {
    std::optional<std::vector<ActivityEntry>> activity{}; // null when there is none
    std::optional<std::string> agentError{};              // only when the agent did not answer
    std::optional<proto::AptResult> apt{};                // only once a package check was stored
    DomainCounts domains{};
    std::string level{};
    std::optional<std::vector<proto::ServiceInfo>> services{}; // null when there are none
    SysInfo sys{};
    std::string version{};
};

constexpr auto jsonFields(const Dashboard&) {
    return std::tuple{field("activity", &Dashboard::activity),
                      field("agent_error", &Dashboard::agentError).omitWhenEmpty(),
                      field("apt", &Dashboard::apt).omitWhenEmpty(),
                      field("domains", &Dashboard::domains),
                      field("level", &Dashboard::level),
                      field("services", &Dashboard::services),
                      field("sys", &Dashboard::sys),
                      field("version", &Dashboard::version)};
}

// GET /api/info and GET /api/updates (maps); only the latter carries the package report.
struct PanelInfo {
    std::optional<proto::AptResult> apt{}; // only once a package check was stored
    std::string level{};
    std::string name{};
    std::string version{};
};

constexpr auto jsonFields(const PanelInfo&) {
    return std::tuple{field("apt", &PanelInfo::apt).omitWhenEmpty(),
                      field("level", &PanelInfo::level), field("name", &PanelInfo::name),
                      field("version", &PanelInfo::version)};
}

// POST /api/updates/upload (a map): the checked package and why it may not be installed.
struct UploadedPackage {
    std::optional<std::string> blocked{}; // only when the package is not admitted
    std::string file{};
    update::Manifest manifest{};
};

constexpr auto jsonFields(const UploadedPackage&) {
    return std::tuple{field("blocked", &UploadedPackage::blocked).omitWhenEmpty(),
                      field("file", &UploadedPackage::file),
                      field("manifest", &UploadedPackage::manifest)};
}

// POST /api/updates/install (a map).
struct InstallStarted {
    int64_t level = 0;
    bool ok = true;
    std::string version{};
};

constexpr auto jsonFields(const InstallStarted&) {
    return std::tuple{field("level", &InstallStarted::level), field("ok", &InstallStarted::ok),
                      field("version", &InstallStarted::version)};
}

// GET /api/databases.
struct DatabaseEntry {
    std::string name{};
    std::string user{};
    std::optional<std::string> domain{}; // null when no stored domain has its prefix
    int64_t size = 0;
};

constexpr auto jsonFields(const DatabaseEntry&) {
    return std::tuple{field("name", &DatabaseEntry::name), field("user", &DatabaseEntry::user),
                      field("domain", &DatabaseEntry::domain), field("size", &DatabaseEntry::size)};
}

struct DatabaseList {
    bool installed = true;
    std::vector<DatabaseEntry> databases{}; // a list, also when empty
    std::string socket{};
};

constexpr auto jsonFields(const DatabaseList&) {
    return std::tuple{field("installed", &DatabaseList::installed),
                      field("databases", &DatabaseList::databases),
                      field("socket", &DatabaseList::socket)};
}

// POST /api/databases: how the site reaches its new database.
struct DatabaseCreated {
    std::string name{};
    std::string user{};
    std::string password{};
    std::string host = "localhost";
    std::string socket{};
};

constexpr auto jsonFields(const DatabaseCreated&) {
    return std::tuple{field("name", &DatabaseCreated::name), field("user", &DatabaseCreated::user),
                      field("password", &DatabaseCreated::password),
                      field("host", &DatabaseCreated::host),
                      field("socket", &DatabaseCreated::socket)};
}

// GET /api/metrics: one value a step from `start` on, each the mean of the samples in its step,
// null for a step without one. Written by web/metrics, which names the figures.
struct MetricSeries {
    std::vector<std::optional<double>> cpu{};
    std::vector<std::optional<double>> mem{};
    std::vector<std::optional<double>> load{};
    std::vector<std::optional<double>> disk{};
    std::vector<std::optional<double>> netIn{};
    std::vector<std::optional<double>> netOut{};
    std::vector<std::optional<double>> requests{};
};

ojson toJson(const MetricSeries& series);

struct MetricHistory {
    int64_t step = 0; // seconds
    Time start{};
    MetricSeries series{};
};

constexpr auto jsonFields(const MetricHistory&) {
    return std::tuple{field("step", &MetricHistory::step), field("start", &MetricHistory::start),
                      field("series", &MetricHistory::series)};
}

// One API token of the login, as GET /api/account/tokens lists it; the token itself is shown
// only in the answer to its creation.
struct TokenEntry {
    std::string id{};
    std::string name{};
    std::string scope{};
    Time created{};
    std::optional<Time> expires{};
    std::optional<Time> lastUsed{};
    std::optional<std::string> lastAddress{};
};
constexpr auto jsonFields(const TokenEntry&) {
    return std::tuple{field("id", &TokenEntry::id),
                      field("name", &TokenEntry::name),
                      field("scope", &TokenEntry::scope),
                      field("created", &TokenEntry::created),
                      field("expires", &TokenEntry::expires),
                      field("last_used", &TokenEntry::lastUsed),
                      field("last_address", &TokenEntry::lastAddress)};
}

// GET /api/account/tokens.
struct TokenList {
    std::vector<TokenEntry> tokens{}; // a list, also when empty
};
constexpr auto jsonFields(const TokenList&) {
    return std::tuple{field("tokens", &TokenList::tokens)};
}

} // namespace zorna::web
