// What each route of the API takes and answers, one row a route, in the order of the areas.
// A new route gets its row here: its method and pattern exactly as registered, a summary, the
// body it reads and every answer it gives; the access check's answers and the path parameters
// are added by the description itself.
#include <string_view>

#include "proto/backup.hpp"
#include "proto/database.hpp"
#include "proto/domain.hpp"
#include "proto/logs.hpp"
#include "proto/protocol.hpp"
#include "proto/records.hpp"
#include "proto/sftp.hpp"
#include "proto/site.hpp"
#include "web/answers.hpp"
#include "web/openapi.hpp"
#include "web/openapi_schema.hpp"

namespace zorna::web {
namespace {

using namespace schema;

// Builds the rows that apiDescription() matches against the router's routes. Small helpers make
// the answers that recur; each area function returns its rows as aggregates filled by position
// (method, path, summary, body, body type, query, answers), and apiOperations() moves them all
// into one list. Schemas come from C++ types through of<T>() or are put together by hand where an
// answer or a body has a shape of its own. The rows only describe: nothing here checks a request
// against them, so a handler that takes or answers something new needs its row changed as well.
ApiAnswer ok(int status, std::string description, ojson body) {
    return {status, std::move(description), std::move(body)};
}

// The schema is a reference to the shared Error component, not a copy, so the error format is
// defined once in the document.
ApiAnswer err(int status, std::string description) {
    return {status, std::move(description), errorSchemaRef()};
}

// Ties the documented body to the C++ type T: a field added to the type's schema shows up in every
// row that names it, without an edit here.
template <class T> ApiAnswer answer(int status, std::string description) {
    return {status, std::move(description), of<T>()};
}

// Rows pass another status where it says more: 201 for a created domain, 202 for a task that was
// only started.
ApiAnswer done(int status = 200) {
    return answer<Done>(status, "erledigt");
}

// A started job: {"job": id}, with whatever other texts the agent adds.
ApiAnswer jobStarted() {
    // Starts from a map of texts and then names "job" in it. Further texts stay allowed that way,
    // while a client may rely on "job" being there.
    ojson s = mapOf(text());
    s["properties"] = {{"job", text()}};
    s["required"] = ojson::array({"job"});
    // 202 rather than 200, because the work is not finished when the answer goes out; the client
    // follows it through the job's own route.
    return ok(202, "der Job läuft; sein Stand unter GET /api/jobs/{id}", std::move(s));
}

// The default text suits routes with nothing special to refuse; most callers pass the reasons that
// apply to them.
ApiAnswer badRequest(std::string description = "„ungültige Anfrage“ oder eine Ablehnung") {
    return err(400, std::move(description));
}

// For routes where the domain is the only thing that can be missing. Routes that also take an id
// use one 404 text naming both.
ApiAnswer domainNotFound() {
    return err(404, "„Domain nicht gefunden“");
}

// Tells a failed agent from a bad request. Several rows instead fold the agent's refusal into
// their 400, so this is added only where a route really answers 502.
ApiAnswer agentFailed() {
    return err(502, "der Agent antwortete mit einem Fehler oder war nicht erreichbar");
}

// The account's own settings that ask for the password: counted like a login.
std::vector<ApiAnswer> counted(std::vector<ApiAnswer> answers) {
    // Takes the list by value and appends, so a row wraps its own answers in one expression.
    // Should the access check add a 429 too, addError() joins the two texts.
    answers.push_back(err(429, "zu viele Fehlversuche von dieser Adresse oder dieser Anmeldung"));
    answers.push_back(err(503, "zu viele Passwortprüfungen zugleich"));
    return answers;
}

// For bodies whose fields are all texts. Required may name fewer keys than are listed: login lists
// "code" but requires only "user" and "password", as a code is needed only with a second factor.
ojson textBody(std::initializer_list<std::string_view> keys,
               const std::vector<std::string>& required) {
    ojson properties = ojson::object();
    for (std::string_view key : keys)
        properties[std::string(key)] = text();
    return body(std::move(properties), required);
}

// The three {} in a row are, in order, no body, the default body type and no query. The list is
// positional, so a value put one place off lands in another field.
std::vector<ApiOperation> coreRows() {
    // The last row belongs to no registered route: its path is fallbackPattern, which
    // apiDescription() adds when the router has a fallback. Its 200 answer lists four content
    // types, each given the same string schema, while 206, 301 and 416 pass nullptr and so appear
    // without content.
    return {
        {"GET",
         "/api/health",
         "Lebenszeichen: Version und Stand",
         {},
         {},
         {},
         {answer<Health>(200, "das Panel läuft")}},
        {"GET",
         "/api/info",
         "Name, Version und Stand des Panels",
         {},
         {},
         {},
         {answer<PanelInfo>(200, "die Angaben des Builds")}},
        {"GET",
         "/api/openapi.json",
         "diese Beschreibung der Schnittstelle",
         {},
         {},
         {},
         {ok(200, "ein OpenAPI-3.1-Dokument", typed("object"))}},
        {"GET",
         "/api/me",
         "die angemeldete Anmeldung",
         {},
         {},
         {},
         {answer<LoggedIn>(200, "der Name der Anmeldung")}},
        {"GET",
         "/api/activity",
         "die neuesten 100 Einträge des Aktivitätsprotokolls",
         {},
         {},
         {},
         {answer<std::optional<std::vector<ActivityEntry>>>(
             200, "neueste zuerst; null, solange das Protokoll leer ist")}},
        {"GET",
         std::string(fallbackPattern),
         "die Browser-Anwendung: eine eingebettete Datei, sonst index.html",
         {},
         {},
         {},
         {{200,
           "die Datei",
           typed("string"),
           {"text/html", "text/javascript", "text/css", "image/svg+xml"}},
          {206, "ein angefragter Bereich der Datei", nullptr},
          {301, "/index.html verweist auf /", nullptr},
          {416, "der angefragte Bereich liegt außerhalb der Datei", nullptr}}},
    };
}

// Login and password change ask for a password and are wrapped in counted(); logout does not, so
// it has no 429 or 503 of its own.
std::vector<ApiOperation> loginRows() {
    // A refused login has two possible bodies under one status: the plain error, or one that tells
    // the client to ask for the code. That is why the 401 is built with ok() and this schema
    // instead of err(), which would allow only the plain error.
    ojson secondFactor = anyOf(of<SecondFactorRefusal>(), errorSchemaRef());
    // The 403 of login is written out in its row with both reasons in one text; were the access
    // check to add its own, the texts would be joined under the same status.
    return {
        {"POST",
         "/api/login",
         "anmelden: setzt das Sitzungs-Cookie",
         textBody({"user", "password", "code"}, {"user", "password"}),
         {},
         {},
         counted({answer<LoggedIn>(200, "angemeldet; Set-Cookie trägt die Sitzung"),
                  badRequest("„ungültige Anfrage“"),
                  ok(401,
                     "Benutzername oder Passwort falsch, oder der Bestätigungscode fehlt oder ist "
                     "falsch (dann mit second_factor: true)",
                     std::move(secondFactor)),
                  err(403, "„Anfrage abgelehnt“ ohne X-Requested-With: panel, „mit einem "
                           "API-Zugang nicht erlaubt“ mit einem API-Zugang"),
                  err(500, "kein Zufall für die Sitzung")})},
        {"POST",
         "/api/logout",
         "abmelden: beendet die Sitzung des Cookies",
         {},
         {},
         {},
         {done(), badRequest("die Sitzung konnte nicht gelöscht werden"),
          err(403, "„mit einem API-Zugang nicht erlaubt“")}},
        {"POST",
         "/api/account/password",
         "das eigene Passwort ändern",
         textBody({"old", "new"}, {"old", "new"}),
         {},
         {},
         counted({done(), badRequest("das aktuelle Passwort ist falsch oder das neue zu kurz")})},
    };
}

// Routes that change the second factor or create a token are wrapped in counted(), since they
// check a password or a code. Reading the state, listing tokens and revoking one are not.
std::vector<ApiOperation> accountRows() {
    // Secrets appear in the answer that creates them and nowhere else: the recovery codes when the
    // second factor is enabled, the token when it is made. The list of tokens has a type without
    // them. In the token's body "code" and "expires_days" are not required, so a client may leave
    // them out.
    return {
        {"GET",
         "/api/account/totp",
         "ob die Anmeldung in zwei Schritten an ist",
         {},
         {},
         {},
         {answer<TotpState>(200, "der Stand")}},
        {"POST",
         "/api/account/totp/setup",
         "ein neues Geheimnis zum Bestätigen",
         textBody({"password"}, {"password"}),
         {},
         {},
         counted({answer<TotpSetup>(200, "Geheimnis, URI und QR-Code als SVG"),
                  badRequest("schon an, oder das Passwort ist falsch"),
                  err(500, "kein Geheimnis erzeugt")})},
        {"POST",
         "/api/account/totp/enable",
         "mit einem Code einschalten",
         textBody({"code"}, {"code"}),
         {},
         {},
         counted({answer<ShownRecoveryCodes>(200, "die Wiederherstellungscodes, nur diesmal"),
                  badRequest("kein Geheimnis angefordert, oder der Code ist falsch"),
                  err(500, "keine Wiederherstellungscodes erzeugt")})},
        {"POST",
         "/api/account/totp/disable",
         "mit Passwort und Code ausschalten",
         textBody({"password", "code"}, {"password", "code"}),
         {},
         {},
         counted({done(), badRequest("nicht an, oder Passwort oder Code falsch")})},
        {"GET",
         "/api/account/tokens",
         "die API-Zugänge der Anmeldung",
         {},
         {},
         {},
         {answer<TokenList>(200, "die Zugänge, ohne die Tokens selbst")}},
        {"POST",
         "/api/account/tokens",
         "einen API-Zugang anlegen",
         body({{"name", {{"type", "string"}, {"minLength", 1}, {"maxLength", 64}}},
               {"scope", oneOfTexts({"read", "write"})},
               {"expires_days", {{"type", "integer"}, {"minimum", 1}, {"maximum", 365}}},
               {"password", text()},
               {"code", text()}},
              {"name", "scope", "password"}),
         {},
         {},
         counted({ok(201, "der Zugang und, nur diesmal, sein Token",
                     [] {
                         // The lambda runs at once, while the row is being built. It extends its
                         // own copy of the entry's schema, so the token is added to this 201
                         // answer and TokenList stays as it is.
                         ojson s = of<TokenEntry>();
                         // The pattern is anchored at both ends: "zt_" and exactly 43 more
                         // characters, 46 in all.
                         s["properties"]["token"] = {{"type", "string"},
                                                     {"pattern", "^zt_[A-Za-z0-9_-]{43}$"}};
                         // Listing it under properties alone would leave it optional; a client
                         // generated from the document would then have to treat it as possibly
                         // absent.
                         s["required"].push_back("token");
                         return s;
                     }()),
                  badRequest("Name, Umfang oder Gültigkeit ungültig, Passwort oder Code falsch, "
                             "oder schon 20 Zugänge"),
                  err(500, "kein Zufall für das Token")})},
        {"DELETE",
         "/api/account/tokens/{id}",
         "einen API-Zugang widerrufen",
         {},
         {},
         {},
         {done(), err(404, "„API-Zugang nicht gefunden“")}},
    };
}

// Package checks and upgrades run as jobs and answer through jobStarted(); installing an update
// has a type of its own for its 202. Routes that read from the agent may answer null where it has
// nothing, and their schemas say so.
std::vector<ApiOperation> systemRows() {
    // The upload is the one row that sets a body type: its body is a multipart form with a single
    // "file" field, and without that entry it would be described as JSON. The metrics row's
    // "range" is the one query parameter marked as required; the final true in its braces does
    // that.
    return {
        {"GET",
         "/api/dashboard",
         "Systemzahlen, Dienste, Domains und Aktivität",
         {},
         {},
         {},
         {answer<Dashboard>(200, "die Übersicht")}},
        {"GET",
         "/api/metrics",
         "der Verlauf der Systemzahlen",
         {},
         {},
         {{"range", "der Zeitraum", oneOfTexts({"1h", "24h", "7d", "30d"}), true}},
         {answer<MetricHistory>(200, "ein Mittelwert je Schritt ab start"),
          err(400, "„ungültiger Zeitraum“")}},
        {"GET",
         "/api/services",
         "die Dienste und ihr Zustand",
         {},
         {},
         {},
         {answer<proto::ListOrNull<proto::ServiceInfo>>(200, "die Dienste; null ohne Dienste"),
          agentFailed()}},
        {"POST",
         "/api/services/action",
         "einen Dienst starten, stoppen, neu starten oder laden",
         body({{"name", text()}, {"op", oneOfTexts({"start", "stop", "restart", "reload"})}},
              {"name", "op"}),
         {},
         {},
         {done(), badRequest("„ungültige Anfrage“ oder die Ablehnung des Agenten")}},
        {"GET",
         "/api/jobs/{id}",
         "der Stand eines Jobs mit seinem Protokoll",
         {},
         {},
         {},
         {answer<proto::Job>(200, "der Job"), err(404, "der Agent kennt den Job nicht")}},
        {"POST",
         "/api/updates/apt-check",
         "die Paketquellen prüfen (Job)",
         {},
         {},
         {},
         {jobStarted(), agentFailed()}},
        {"POST",
         "/api/updates/apt-upgrade",
         "die Systempakete aktualisieren (Job)",
         {},
         {},
         {},
         {jobStarted(), agentFailed()}},
        {"GET",
         "/api/updates",
         "Version, Stand und die letzte Paketprüfung",
         {},
         {},
         {},
         {answer<PanelInfo>(200, "apt erst nach einer Prüfung")}},
        {"POST",
         "/api/updates/upload",
         "ein Update-Paket hochladen und prüfen",
         body({{"file", {{"type", "string"}, {"contentMediaType", "application/zip"}}}}, {"file"}),
         "multipart/form-data",
         {},
         {answer<UploadedPackage>(200, "das geprüfte Paket; blocked, wenn es nicht installiert "
                                       "werden darf"),
          badRequest("keine Datei, kein .zip oder kein gültiges Paket"),
          err(500, "das Paket konnte nicht gespeichert werden")}},
        {"POST",
         "/api/updates/install",
         "ein hochgeladenes Paket installieren",
         textBody({"file"}, {"file"}),
         {},
         {},
         {answer<InstallStarted>(202, "die Installation läuft"),
          badRequest("kein gültiges oder kein zulässiges Paket"), agentFailed()}},
        {"GET",
         "/api/updates/log",
         "das Ende des Update-Protokolls",
         {},
         {},
         {},
         {ok(200, "die Texte des Agenten; null, wenn er keine hat", nullable(mapOf(text())))}},
    };
}

std::vector<ApiOperation> domainRows() {
    // A local schema, edited on the next line and used by the DELETE row alone. Named properties
    // keep their own schemas; the rule for additional ones applies only to names the type doesn't
    // list.
    ojson deleted = record<proto::DomainDeleted>();
    deleted["additionalProperties"] = text(); // the agent's further texts, passed on
    // Two rows share the path /api/domains/{name}/php and differ by method: POST switches the
    // version, PUT sets the values. The document holds them as two operations of one path item.
    // PUT answers with the whole domain, so a client needs no second request to show the new
    // values.
    return {
        {"GET",
         "/api/php",
         "die installierten PHP-Versionen",
         {},
         {},
         {},
         {answer<proto::ListOrNull<std::string>>(200, "die Versionen; null ohne"), agentFailed()}},
        {"GET",
         "/api/domains",
         "alle Domains",
         {},
         {},
         {},
         {answer<DomainList>(200, "die Domains, nach Namen geordnet")}},
        {"POST",
         "/api/domains",
         "eine Domain anlegen",
         body({{"domain", text()}, {"php", text()}, {"www", typed("boolean")}}, {"domain", "php"}),
         {},
         {},
         {done(201), badRequest("ungültiger Name, schon angelegt oder vom Agenten abgelehnt")}},
        {"GET",
         "/api/domains/{name}",
         "eine Domain mit SFTP-Stand und PHP-Werten",
         {},
         {},
         {},
         {answer<DomainDetail>(200, "die Domain"), domainNotFound()}},
        {"DELETE",
         "/api/domains/{name}",
         "eine Domain löschen; ihre Dateien werden archiviert",
         {},
         {},
         {},
         {ok(200, "wohin die Dateien und die Sicherungen der Datenbanken gingen",
             std::move(deleted)),
          badRequest("vom Agenten abgelehnt"), domainNotFound()}},
        {"POST",
         "/api/domains/{name}/ssl",
         "ein Zertifikat von Let's Encrypt anfordern (Job)",
         body({{"email", text()}}, {"email"}),
         {},
         {},
         {jobStarted(), badRequest("„ungültige Anfrage“ oder vom Agenten abgelehnt"),
          domainNotFound()}},
        {"POST",
         "/api/domains/{name}/php",
         "die PHP-Version einer Domain wechseln",
         body({{"php", text()}}, {"php"}),
         {},
         {},
         {done(), badRequest("„ungültige Anfrage“ oder vom Agenten abgelehnt"), domainNotFound()}},
        {"PUT",
         "/api/domains/{name}/php",
         "die PHP-Werte einer Domain setzen, alle zugleich",
         body({{"settings", of<proto::PhpSettings>()}}, {"settings"}),
         {},
         {},
         {answer<DomainDetail>(200, "die Domain mit ihren neuen Werten"),
          badRequest("ein Wert unbekannt, vom falschen Typ oder außerhalb seiner Grenzen"),
          domainNotFound()}},
    };
}

// Two kinds of 404 occur here: creating names a domain in the body, so the domain may be missing,
// while the routes with {name} in the path mean the database itself.
std::vector<ApiOperation> databaseRows() {
    // A generated password is in the answer to the create or reset request only; the rows say so,
    // because a client that drops it has to request a new one. The reset has no type for its
    // single field, so its schema is written in place. A name already taken is a 409, apart from
    // the 400 for an invalid one.
    return {
        {"GET",
         "/api/databases",
         "die Datenbanken der Websites",
         {},
         {},
         {},
         {answer<DatabaseList>(200, "installed false, wenn MariaDB fehlt"), agentFailed()}},
        {"POST",
         "/api/databases",
         "eine Datenbank für eine Domain anlegen",
         textBody({"domain", "name"}, {"domain", "name"}),
         {},
         {},
         {answer<DatabaseCreated>(201, "Name, Benutzer und Passwort, nur diesmal"),
          badRequest("ungültiger Name oder vom Agenten abgelehnt"), domainNotFound(),
          err(409, "die Datenbank gibt es schon")}},
        {"POST",
         "/api/databases/{name}/password",
         "ein neues Passwort der Datenbank",
         {},
         {},
         {},
         {ok(200, "das Passwort, nur diesmal", object({{"password", text()}}, {"password"})),
          badRequest("ungültiger Name oder vom Agenten abgelehnt"),
          err(404, "die Datenbank gibt es nicht")}},
        {"DELETE",
         "/api/databases/{name}",
         "eine Datenbank nach einer Sicherung löschen",
         {},
         {},
         {},
         {answer<proto::DbDeleted>(200, "wohin die Sicherung ging"),
          badRequest("ungültiger Name oder vom Agenten abgelehnt"),
          err(404, "die Datenbank gibt es nicht")}},
    };
}

std::vector<ApiOperation> sftpRows() {
    // Shared by all rows below. Each use copies it into the row's list, so it must not be moved
    // from.
    const ApiAnswer refused = badRequest("„ungültige Anfrage“ oder vom Agenten abgelehnt");
    // Every path here hangs under a domain, so each row has a 404. For removing a key it names
    // domain or key, as either may be unknown; the others use domainNotFound(). Adding a key that
    // is already there is a 409, which lets a client tell it from a malformed one.
    return {
        {"GET",
         "/api/domains/{name}/sftp",
         "der SFTP-Zugang einer Website",
         {},
         {},
         {},
         {answer<SftpAccess>(200, "der Zugang und der Host für die Anmeldung"), refused,
          domainNotFound()}},
        {"POST",
         "/api/domains/{name}/sftp",
         "den SFTP-Zugang ein- oder ausschalten",
         body({{"enabled", typed("boolean")}}, {"enabled"}),
         {},
         {},
         {answer<SftpAccess>(200, "der neue Stand"), refused, domainNotFound()}},
        {"POST",
         "/api/domains/{name}/sftp/keys",
         "einen öffentlichen SSH-Schlüssel eintragen",
         body({{"key", text()}}, {"key"}),
         {},
         {},
         {answer<proto::SftpKey>(201, "der eingetragene Schlüssel"), refused, domainNotFound(),
          err(409, "„Schlüssel ist bereits eingetragen“")}},
        {"DELETE",
         "/api/domains/{name}/sftp/keys/{id}",
         "einen Schlüssel austragen",
         {},
         {},
         {},
         {done(), refused, err(404, "Domain oder Schlüssel nicht gefunden")}},
        {"POST",
         "/api/domains/{name}/sftp/password",
         "ein neues SFTP-Passwort",
         {},
         {},
         {},
         {answer<proto::SftpPassword>(200, "das Passwort, nur diesmal"), refused,
          domainNotFound()}},
        {"DELETE",
         "/api/domains/{name}/sftp/password",
         "das SFTP-Passwort entfernen",
         {},
         {},
         {},
         {done(), refused, domainNotFound()}},
    };
}

std::vector<ApiOperation> taskRows() {
    // No required list is passed, so every field is optional. That is the shape of a change, where
    // a missing field keeps its value.
    const ojson task = body({{"kind", oneOfTexts({"php", "url"})},
                             {"target", text()},
                             {"args", listOf(text())},
                             {"schedule", text()},
                             {"enabled", typed("boolean")}});
    // A copy, so that the required fields added next bind only the creation; the PUT row goes on
    // using the looser schema.
    ojson created = task;
    // "args" and "enabled" stay optional on creation as well.
    created["required"] = ojson::array({"kind", "target", "schedule"});
    const ApiAnswer refused = badRequest("„ungültige Anfrage“ oder vom Agenten abgelehnt");
    // One text for both cases, because the path carries a domain and a task id and either may be
    // unknown. The two rows without an id use domainNotFound().
    const ApiAnswer notFound = err(404, "Domain oder Aufgabe nicht gefunden");
    // Creating a task has its own 400 text instead of the shared one, as it alone can hit the
    // limit of 50 tasks per website. Running one answers 202: the task was started, and its
    // outcome is found in the log route.
    return {
        {"GET",
         "/api/domains/{name}/tasks",
         "die geplanten Aufgaben einer Website",
         {},
         {},
         {},
         {answer<TaskList>(200, "die Aufgaben mit ihren letzten und nächsten Läufen"), refused,
          domainNotFound()}},
        {"POST",
         "/api/domains/{name}/tasks",
         "eine Aufgabe anlegen",
         created,
         {},
         {},
         {answer<TaskEntry>(201, "die Aufgabe mit dem Zeitplan, wie systemd ihn schreibt"),
          badRequest("ungültig, höchstens 50 je Website, oder vom Agenten abgelehnt"),
          domainNotFound(), err(500, "keine Kennung erzeugt")}},
        {"PUT",
         "/api/domains/{name}/tasks/{id}",
         "eine Aufgabe ändern; fehlende Felder bleiben, wie sie sind",
         task,
         {},
         {},
         {answer<TaskEntry>(200, "die geänderte Aufgabe"), refused, notFound}},
        {"DELETE",
         "/api/domains/{name}/tasks/{id}",
         "eine Aufgabe löschen",
         {},
         {},
         {},
         {done(), refused, notFound}},
        {"POST",
         "/api/domains/{name}/tasks/{id}/run",
         "eine Aufgabe jetzt starten",
         {},
         {},
         {},
         {done(202), refused, notFound}},
        {"GET",
         "/api/domains/{name}/tasks/{id}/log",
         "die letzten Zeilen einer Aufgabe",
         {},
         {},
         {},
         {answer<proto::TaskLog>(200, "älteste zuerst"), refused, notFound}},
    };
}

std::vector<ApiOperation> logRows() {
    // A string of digits rather than an integer: "0" and "1500" match, an empty value, "-1" and
    // "1.5" do not.
    const ojson whole = {{"type", "string"}, {"pattern", "^[0-9]+$"}};
    // The bounds of "lines" come from the constants in proto, but the German text spells out 1,
    // 5000 and 500, so it has to be edited when those change. "file" and "offset" belong together
    // and are sent back from the previous answer. The schema marks each as optional and can't
    // express the pairing, so their descriptions do.
    return {
        {"GET",
         "/api/domains/{name}/logs/{log}",
         "die letzten Zeilen eines Protokolls der Website",
         {},
         {},
         {{"lines",
           "wie viele Zeilen, 1 bis 5000 (ohne: 500)",
           {{"type", "integer"}, {"minimum", proto::minLogLines}, {"maximum", proto::maxLogLines}}},
          {"file", "mit offset: die Datei der letzten Antwort, um nur Neues zu holen", text()},
          {"offset", "mit file: die Stelle der letzten Antwort", whole}},
         {answer<proto::LogTail>(200, "die Zeilen und wo sie enden"),
          badRequest("lines, file oder offset ungültig, oder vom Agenten abgelehnt"),
          err(404, "Domain oder Protokoll nicht gefunden")}},
    };
}

std::vector<ApiOperation> backupRows() {
    // The text covers an agent that can't be reached too, so these rows have no separate 502.
    const ApiAnswer refused = badRequest("vom Agenten abgelehnt oder nicht erreichbar");
    // Two situations share this 409: backups not set up yet, and a run or restore already under
    // way. A client has to read the error text to tell them apart.
    const ApiAnswer conflict =
        err(409, "„Sicherungen sind noch nicht eingerichtet: …“ oder „Es läuft bereits eine "
                 "Sicherung oder Wiederherstellung“");
    // No minimum is given here; the lowest allowed values come with the backup status, as its
    // description says.
    const ojson count = typed("integer");
    // Reading the status has no 409, since missing setup is part of its normal answer, as a null
    // store. The other four rows list the conflict. In the settings body neither the fields nor
    // the three counts inside "keep" are required, so a client can change a single count.
    // "schedule" may also be null, which is different from leaving it out: a missing field keeps
    // its value.
    return {
        {"GET",
         "/api/backups",
         "der Stand der Sicherungen",
         {},
         {},
         {},
         {answer<proto::BackupStatus>(
              200, "die Ablage ohne Zugangsdaten (null: nicht eingerichtet), Zeitplan, "
                   "Aufbewahrung und ihre Mindestwerte, der letzte und der nächste Lauf"),
          refused}},
        {"POST",
         "/api/backups/run",
         "jetzt alle Websites und das Panel sichern",
         {},
         {},
         {},
         {jobStarted(), refused, conflict}},
        {"PUT",
         "/api/backups/settings",
         "Zeitplan und Aufbewahrung; fehlende Felder bleiben, wie sie sind",
         body({{"schedule", nullable(text())},
               {"keep", body({{"daily", count}, {"weekly", count}, {"monthly", count}})}}),
         {},
         {},
         {answer<proto::BackupStatus>(200, "der neue Stand"),
          badRequest("„ungültige Uhrzeit“, „keep-daily muss mindestens %d sein“ und ebenso für "
                     "weekly und monthly, „ungültige Anfrage“ oder vom Agenten abgelehnt"),
          conflict}},
        {"GET",
         "/api/domains/{name}/backups",
         "die Sicherungen einer Website",
         {},
         {},
         {},
         {answer<proto::BackupSnapshotList>(200, "neueste zuerst"), refused, domainNotFound(),
          conflict}},
        {"POST",
         "/api/domains/{name}/backups/{id}/restore",
         "eine Website aus einer ihrer Sicherungen wiederherstellen; der jetzige Stand wird "
         "vorher aufbewahrt",
         {},
         {},
         {},
         {jobStarted(), refused, err(404, "Domain oder Sicherung nicht gefunden"), conflict}},
    };
}

} // namespace

// A new area function must be added to the list below; otherwise its rows never reach
// apiDescription(), which then reports the area's routes as undescribed. The order has no effect
// on the document, because rows are looked up by key and paths are sorted there.
std::vector<ApiOperation> apiOperations() {
    std::vector<ApiOperation> out;
    // The elements of an initializer list are const, so "auto rows" takes a copy of each vector
    // that can be moved from. With a reference the std::move below would quietly copy every row.
    for (auto rows : {coreRows(), loginRows(), accountRows(), systemRows(), domainRows(),
                      databaseRows(), sftpRows(), taskRows(), logRows(), backupRows()})
        for (ApiOperation& row : rows)
            out.push_back(std::move(row));
    return out;
}

} // namespace zorna::web
