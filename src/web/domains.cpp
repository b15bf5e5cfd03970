// The domain endpoints: list, create, delete, certificate, PHP switch, and the PHP versions on
// offer. The agent does the system work; the store keeps the records. Every store access is one
// short view or update, and the agent is always called outside the store's lock.
#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "proto/actions.hpp"
#include "store/store.hpp"
#include "web/answers.hpp"
#include "web/domains.hpp"
#include "web/endpoint.hpp"
#include "web/idna.hpp"
#include "web/jobs.hpp"
#include "web/panel.hpp"

namespace zorna::web {
namespace {

constexpr std::string_view errInvalidName = "Bitte einen gültigen Domainnamen eingeben, z. B. ";
constexpr std::string_view exampleDomain = "example.com";
constexpr std::string_view errDuplicate = "Domain ist bereits angelegt";

// The stored domain other than `name` whose system user is `user`, if any.
std::optional<std::string> ownerOf(const store::Data& d, std::string_view user,
                                   std::string_view name) {
    // A list that is null counts as empty. The record called `name` itself is passed over, so a
    // domain never clashes with its own user.
    for (const auto& domain : d.domains.value_or(std::vector<store::Domain>{}))
        if (domain.sysUser == user && domain.name != name)
            return domain.name;
    return std::nullopt;
}

std::string userTaken(std::string_view user, std::string_view owner) {
    return fmt::format("Systembenutzer {} gehört bereits zur Domain {}", user, owner);
}

struct EmailBody {
    std::string email;
};
constexpr auto jsonFields(const EmailBody&) {
    return std::tuple{field("email", &EmailBody::email)};
}

struct PhpBody {
    std::string php;
};
constexpr auto jsonFields(const PhpBody&) {
    return std::tuple{field("php", &PhpBody::php)};
}

// The site's PHP values, whole. Read apart from the body, so that a name or a type the agent
// would refuse is named in the answer.
struct PhpSettingsBody {
    json settings;
};
constexpr auto jsonFields(const PhpSettingsBody&) {
    return std::tuple{field("settings", &PhpSettingsBody::settings)};
}

store::PhpValues storedValues(const proto::PhpSettings& settings) {
    return {.memoryLimit = settings.memoryLimit,
            .uploadMaxFilesize = settings.uploadMaxFilesize,
            .postMaxSize = settings.postMaxSize,
            .maxExecutionTime = settings.maxExecutionTime,
            .maxInputVars = settings.maxInputVars,
            .displayErrors = settings.displayErrors};
}

// Unicode white space as UTF-8: a name copied from a web page or a document often brings a
// no-break or ideographic space along.
constexpr std::string_view wideSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

// Length of the white-space character that `name` starts (or, with `atEnd`, ends) with; 0 if none.
size_t spaceAt(std::string_view name, bool atEnd) {
    // front() and back() must not be called on an empty view, and the 0 returned here also ends
    // the loops in normaliseName when a name consists of white space alone.
    if (name.empty())
        return 0;
    const char c = atEnd ? name.back() : name.front();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
        return 1;
    // These characters take two or three bytes and are compared as a whole, because one of their
    // bytes alone may belong to another character. The no-break space is C2 A0, so the result is 2
    // and the caller removes both bytes.
    for (std::string_view space : wideSpaces)
        if (atEnd ? name.ends_with(space) : name.starts_with(space))
            return space.size();
    return 0;
}

// Removes one character per round until spaceAt finds none. A no-break space, a blank,
// "Example.COM" and a newline lose 2 and 1 bytes in front and 1 at the end, which leaves
// "example.com".
std::string normaliseName(std::string_view name) {
    while (size_t n = spaceAt(name, false))
        name.remove_prefix(n);
    while (size_t n = spaceAt(name, true))
        name.remove_suffix(n);
    return asciiLower(name);
}

// A copy of the stored domain named exactly `name`.
std::optional<store::Domain> findDomain(const store::Store& st, std::string_view name) {
    return st.view([&](const store::Data& d) -> std::optional<store::Domain> {
        // The qualified name selects the store's lookup, which gives an index or a negative
        // number. An index of 0 or more means that the list exists, so it may be dereferenced
        // below.
        int i = store::findDomain(d, name);
        if (i < 0)
            return std::nullopt;
        return (*d.domains)[static_cast<size_t>(i)];
    });
}

void listDomains(PanelState& panel, http::Request&, http::Response& response) {
    DomainList list = panel.st.view([](const store::Data& d) {
        DomainList out;
        for (const store::Domain& domain : d.domains.value_or(std::vector<store::Domain>{}))
            out.domains.push_back(DomainEntry::of(domain));
        return out;
    });
    writeJson(response, 200, toJson(list));
}

void getDomain(PanelState& panel, http::Request& request, http::Response& response) {
    if (auto domain = findOrAnswer404(panel, request, response))
        writeJson(response, 200, toJson(DomainDetail::of(*domain)));
}

void createDomain(PanelState& panel, http::Request& request, http::Response& response) {
    proto::DomainSpec spec;
    if (auto r = readJsonBody(request, spec); !r)
        return writeError(response, 400, r.error().message());
    spec.ssl = false;
    // A new site starts with PHP's defaults; its values are set on the domain page.
    spec.phpSettings.reset();
    // A name typed in Unicode is stored, and sent to the agent, in its ASCII form.
    auto name = asciiDomain(normaliseName(spec.domain));
    if (!name || !proto::validDomain(*name))
        return writeError(response, 400, std::string(errInvalidName) + std::string(exampleDomain));
    spec.domain = std::move(*name);
    // Two sites sharing one user could reach each other's files, and deleting one would remove
    // the other's user.
    const std::string predicted = proto::sysUserOf(spec.domain);
    auto refusal = panel.st.view([&](const store::Data& d) -> std::optional<std::string> {
        if (store::findDomain(d, spec.domain) >= 0)
            return std::string(errDuplicate);
        if (auto owner = ownerOf(d, predicted, spec.domain))
            return userTaken(predicted, *owner);
        return std::nullopt;
    });
    if (refusal)
        return writeError(response, 400, *refusal);

    auto applied = proto::call(proto::actions::domainApply, spec);
    if (!applied)
        return writeError(response, 400, applied.error().message());

    // Another request may have stored the same name, or another name with the same user, while
    // the agent worked: it stays the only record, and this request is told so. The agent has made
    // the site either way, so a failed write is only logged.
    std::optional<std::string> conflict;
    std::string user = currentUser(request);
    auto saved = panel.st.update([&](store::Data& d) {
        if (store::findDomain(d, spec.domain) >= 0)
            conflict = std::string(errDuplicate);
        else if (auto owner = ownerOf(d, applied->user, spec.domain))
            conflict = userTaken(applied->user, *owner);
        if (conflict)
            return store::Commit::skip;
        store::Domain domain;
        domain.name = spec.domain;
        domain.php = spec.php;
        domain.www = spec.www;
        domain.ssl = false;
        domain.sysUser = applied->user;
        domain.created = Time::now();
        if (!d.domains)
            d.domains.emplace();
        d.domains->push_back(std::move(domain));
        store::sortDomains(d);
        store::logActivity(d, user, "Domain " + spec.domain + " angelegt");
        return store::Commit::save;
    });
    if (!saved)
        logUnsaved("Domain " + spec.domain, saved.error());
    if (conflict)
        return writeError(response, 400, *conflict);
    writeJson(response, 201, toJson(Done{}));
}

// The answer of "domain.delete" as the browser gets it: the agent's object of strings whole (keys
// the record does not know included), with "databases", the dumps' list, where the domain had
// databases; and the record, for the activity text.
struct DeleteAnswer {
    proto::DomainDeleted record;
    ojson object;
};

Result<DeleteAnswer> callDelete(const store::Domain& domain) {
    json data = TRY(proto::call(proto::actions::domainDelete.name,
                                proto::toJson(proto::DeleteParams{domain.name, domain.php})));
    if (!data.is_object())
        return fail("Objekt erwartet");
    DeleteAnswer out;
    TRY(readValue(data, out.record));
    data.erase("databases");
    std::map<std::string, std::string> strings;
    TRY(readValue(data, strings));
    out.object = ojson(strings);
    if (!out.record.databases.empty())
        out.object["databases"] = out.record.databases;
    return out;
}

std::string deletedText(const std::string& name, const proto::DomainDeleted& deleted) {
    std::string text = "Domain " + name + " gelöscht (Dateien archiviert unter " + deleted.archive;
    for (size_t i = 0; i < deleted.databases.size(); ++i)
        text += (i == 0 ? "; Datenbanken gesichert unter " : ", ") + deleted.databases[i];
    return text + ")";
}

void deleteDomain(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    auto deleted = callDelete(*domain);
    if (!deleted)
        return writeError(response, 400, deleted.error().message());

    std::string user = currentUser(request);
    const std::string& name = domain->name;
    auto saved = panel.st.update([&](store::Data& d) -> Result<> {
        if (int i = store::findDomain(d, name); i >= 0)
            d.domains->erase(d.domains->begin() + i);
        store::logActivity(d, user, deletedText(name, deleted->record));
        return {};
    });
    if (!saved)
        logUnsaved("Löschung der Domain " + name, saved.error());
    writeJson(response, 200, deleted->object);
}

// Runs in the watcher's thread once the certificate job has ended.
void recordCertificate(store::Store& st, const std::string& user, const std::string& name,
                       const proto::Job& job) {
    auto saved = st.update([&](store::Data& d) -> Result<> {
        if (job.status == proto::jobDone) {
            if (int i = store::findDomain(d, name); i >= 0) {
                auto& domain = (*d.domains)[static_cast<size_t>(i)];
                domain.ssl = true;
                domain.sslDate = Time::now();
            }
            store::logActivity(d, user, "SSL-Zertifikat für " + name + " ausgestellt");
        } else {
            store::logActivity(d, user, "SSL für " + name + " fehlgeschlagen: " + job.error);
        }
        return {};
    });
    if (!saved)
        logUnsaved("Ergebnis von Job " + job.id, saved.error());
}

void issueSSL(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    EmailBody body;
    if (auto r = readJsonBody(request, body); !r)
        return writeError(response, 400, r.error().message());

    const proto::SslIssueParams params{{domain->name, domain->php, domain->www, false}, body.email};
    auto started = proto::callForObject(proto::actions::sslIssue, params);
    if (!started)
        return writeError(response, 400, started.error().message());

    std::string user = currentUser(request);
    if (auto saved = panel.st.update([&](store::Data& d) -> Result<> {
            d.settings[std::string(store::settingAcmeEmail)] = body.email;
            return {};
        });
        !saved)
        logUnsaved("E-Mail-Adresse für Zertifikate", saved.error());
    panel.watcher.watch(started->record.job,
                        [&st = panel.st, user, name = domain->name](const proto::Job& job) {
                            recordCertificate(st, user, name, job);
                        });
    writeJson(response, 202, ojson(started->strings));
}

void changePHP(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    PhpBody body;
    if (auto r = readJsonBody(request, body); !r)
        return writeError(response, 400, r.error().message());

    proto::DomainSpec spec{domain->name, body.php, domain->www, domain->ssl};
    if (auto r = proto::call(proto::actions::domainApply, spec); !r)
        return writeError(response, 400, r.error().message());

    std::string user = currentUser(request);
    auto saved = panel.st.update([&](store::Data& d) -> Result<> {
        if (int i = store::findDomain(d, spec.domain); i >= 0)
            (*d.domains)[static_cast<size_t>(i)].php = body.php;
        store::logActivity(d, user, "PHP für " + spec.domain + " auf " + body.php + " umgestellt");
        return {};
    });
    if (!saved)
        logUnsaved("PHP-Version der Domain " + spec.domain, saved.error());
    writeJson(response, 200, toJson(Done{}));
}

void setPhpSettings(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    PhpSettingsBody body;
    if (auto r = readJsonBody(request, body); !r)
        return writeError(response, 400, r.error());
    proto::PhpSettings settings;
    if (auto r = proto::readJson(body.settings, settings); !r)
        return writeError(response, 400, r.error());
    if (auto r = proto::checkPhpSettings(settings); !r)
        return writeError(response, 400, r.error());

    proto::DomainSpec spec{domain->name, domain->php, domain->www, domain->ssl, settings};
    if (auto r = proto::call(proto::actions::domainApply, spec); !r)
        return writeError(response, 400, r.error());

    // The agent has rendered the site with them: a failed write is only logged.
    std::string user = currentUser(request);
    std::optional<store::Domain> changed;
    auto saved = panel.st.update([&](store::Data& d) -> Result<> {
        if (int i = store::findDomain(d, spec.domain); i >= 0) {
            store::Domain& stored = (*d.domains)[static_cast<size_t>(i)];
            stored.phpSettings = storedValues(settings);
            changed = stored;
        }
        store::logActivity(d, user, "PHP-Einstellungen für " + spec.domain + " geändert");
        return {};
    });
    if (!saved)
        logUnsaved("PHP-Einstellungen der Domain " + spec.domain, saved.error());
    if (!changed) {
        domain->phpSettings = storedValues(settings);
        changed = std::move(domain);
    }
    writeJson(response, 200, toJson(DomainDetail::of(*changed)));
}

void phpVersions(PanelState&, http::Request&, http::Response& response) {
    auto versions = proto::call(proto::actions::phpVersions);
    if (!versions)
        return writeError(response, 502, versions.error().message());
    writeJson(response, 200, writeValue(*versions));
}

} // namespace

std::optional<store::Domain> findOrAnswer404(PanelState& panel, http::Request& request,
                                             http::Response& response) {
    auto domain = findDomain(panel.st, request.param("name"));
    if (!domain)
        writeError(response, 404, errDomainNotFound);
    return domain;
}

void registerDomainRoutes(PanelState& panel, http::Router& router) {
    addAuthRoute(panel, router, "GET", "/api/domains", listDomains);
    addAuthRoute(panel, router, "GET", "/api/domains/{name}", getDomain);
    addAuthRoute(panel, router, "POST", "/api/domains", createDomain);
    addAuthRoute(panel, router, "DELETE", "/api/domains/{name}", deleteDomain);
    addAuthRoute(panel, router, "POST", "/api/domains/{name}/ssl", issueSSL);
    addAuthRoute(panel, router, "POST", "/api/domains/{name}/php", changePHP);
    addAuthRoute(panel, router, "PUT", "/api/domains/{name}/php", setPhpSettings);
    addAuthRoute(panel, router, "GET", "/api/php", phpVersions);
}

} // namespace zorna::web
