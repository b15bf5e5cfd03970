// The SFTP endpoints of a site: its access, switching it, its keys and its password. The agent
// reads and changes the system; the store keeps only whether access is on, for the domain page.
// Every endpoint looks the domain up in the store before the agent is asked, and calls the agent
// outside the store's lock. An agent's error answers with its kind's status; the rest (OpenSSH
// not installed and an unreachable agent included) with 400, as the domain endpoints answer.
#include <optional>
#include <string>
#include <string_view>

#include "proto/actions.hpp"
#include "store/store.hpp"
#include "web/answers.hpp"
#include "web/domains.hpp"
#include "web/endpoint.hpp"
#include "web/panel.hpp"

namespace zorna::web {
namespace {

struct EnabledBody {
    bool enabled = false;
};
constexpr auto jsonFields(const EnabledBody&) {
    return std::tuple{field("enabled", &EnabledBody::enabled)};
}

struct KeyBody {
    std::string key;
};
constexpr auto jsonFields(const KeyBody&) {
    return std::tuple{field("key", &KeyBody::key)};
}

// The host the browser reached the panel by (Host, or HTTP/2's :authority, which the server
// hands on as Host), without its port: what the administrator connects to for SFTP as well. An
// IPv6 literal keeps its brackets, as in the address bar and in `sftp user@[::1]`.
std::string hostWithoutPort(const http::Request& request) {
    std::string_view host = request.header("host").value_or("");
    if (host.starts_with('[')) {
        const size_t end = host.find(']');
        return std::string(end == std::string_view::npos ? host : host.substr(0, end + 1));
    }
    return std::string(host.substr(0, host.find(':')));
}

void answerAccess(http::Request& request, http::Response& response, proto::SftpState state) {
    writeJson(response, 200,
              toJson(SftpAccess{.state = std::move(state), .host = hostWithoutPort(request)}));
}

void getSftp(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    auto state = proto::call(proto::actions::sftpGet, proto::SftpDomainParams{domain->name});
    if (!state)
        return writeError(response, 400, state.error());
    answerAccess(request, response, std::move(*state));
}

void setSftp(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    EnabledBody body;
    if (auto r = readJsonBody(request, body); !r)
        return writeError(response, 400, r.error().message());
    auto state =
        proto::call(proto::actions::sftpSet, proto::SftpSetParams{domain->name, body.enabled});
    if (!state)
        return writeError(response, 400, state.error());

    // The system has changed: a failed write is only logged, the answer stands.
    const std::string& name = domain->name;
    const std::string user = currentUser(request);
    const bool enabled = state->enabled;
    auto saved = panel.st.update([&](store::Data& d) -> Result<> {
        if (int i = store::findDomain(d, name); i >= 0)
            (*d.domains)[static_cast<size_t>(i)].sftp =
                enabled ? std::optional<bool>(true) : std::nullopt;
        store::logActivity(d, user,
                           "SFTP für " + name + (enabled ? " eingeschaltet" : " ausgeschaltet"));
        return {};
    });
    if (!saved)
        logUnsaved("SFTP-Zugang der Domain " + name, saved.error());
    answerAccess(request, response, std::move(*state));
}

void addKey(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    KeyBody body;
    if (auto r = readJsonBody(request, body); !r)
        return writeError(response, 400, r.error().message());
    auto key =
        proto::call(proto::actions::sftpKeyAdd, proto::SftpKeyAddParams{domain->name, body.key});
    if (!key)
        return writeError(response, 400, key.error());
    logAct(panel, currentUser(request),
           "SFTP-Schlüssel " + key->fingerprint + " für " + domain->name + " hinzugefügt");
    writeJson(response, 201, proto::toJson(*key));
}

void deleteKey(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    auto key =
        proto::call(proto::actions::sftpKeyDelete,
                    proto::SftpKeyDeleteParams{domain->name, std::string(request.param("id"))});
    if (!key)
        return writeError(response, 400, key.error());
    logAct(panel, currentUser(request),
           "SFTP-Schlüssel " + key->fingerprint + " für " + domain->name + " entfernt");
    writeJson(response, 200, toJson(Done{}));
}

// The new password goes to the browser only: neither the log nor the store sees it.
void setPassword(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    auto made = proto::call(proto::actions::sftpPassword, proto::SftpDomainParams{domain->name});
    if (!made)
        return writeError(response, 400, made.error());
    logAct(panel, currentUser(request), "SFTP-Passwort für " + domain->name + " gesetzt");
    writeJson(response, 200, proto::toJson(*made));
}

void deletePassword(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    if (auto r =
            proto::call(proto::actions::sftpPasswordDelete, proto::SftpDomainParams{domain->name});
        !r)
        return writeError(response, 400, r.error());
    logAct(panel, currentUser(request), "SFTP-Passwort für " + domain->name + " entfernt");
    writeJson(response, 200, toJson(Done{}));
}

} // namespace

void registerSftpRoutes(PanelState& panel, http::Router& router) {
    addAuthRoute(panel, router, "GET", "/api/domains/{name}/sftp", getSftp);
    addAuthRoute(panel, router, "POST", "/api/domains/{name}/sftp", setSftp);
    addAuthRoute(panel, router, "POST", "/api/domains/{name}/sftp/keys", addKey);
    addAuthRoute(panel, router, "DELETE", "/api/domains/{name}/sftp/keys/{id}", deleteKey);
    addAuthRoute(panel, router, "POST", "/api/domains/{name}/sftp/password", setPassword);
    addAuthRoute(panel, router, "DELETE", "/api/domains/{name}/sftp/password", deletePassword);
}

} // namespace zorna::web
