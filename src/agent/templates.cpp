// Each file is written line by line, in the order its reader expects.
#include "agent/templates.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

constexpr std::string_view overwrittenNote = " – Änderungen werden überschrieben";

class Lines {
public:
    template <class... Args> void add(fmt::format_string<Args...> format, Args&&... args) {
        text_ += fmt::format(format, std::forward<Args>(args)...);
        text_ += '\n';
    }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// nginx's master opens these as root, so they stay out of logs/, which the site's user owns.
void addLogs(Lines& out, const SiteLayout& d) {
    out.add("    access_log {};", d.accessLog);
    out.add("    error_log {};", d.errorLog);
}

// A server block's head: the ports, the names and the logs.
void addServerHead(Lines& out, const SiteLayout& d, VhostSettings settings,
                   std::string_view listen) {
    out.add("server {{");
    out.add("    listen {};", listen);
    out.add("    listen [::]:{};", listen);
    if (settings.www)
        out.add("    server_name {} www.{};", d.domain, d.domain);
    else
        out.add("    server_name {};", d.domain);
    addLogs(out, d);
}

// certbot writes the challenges as root, so they come from a directory only root can write,
// never from public/.
void addAcmeOnPort80(Lines& out, const SiteLayout& d) {
    out.add("    location ^~ /.well-known/acme-challenge/ {{ root {}; }}", d.acme);
}

// The site's user owns its tree and may plant links to another site's files in it. nginx follows
// a link only where the link and its target have the same owner, checked for every component,
// public/ itself included (with from=, the site's own public/ could be a link to another's).
void addRoot(Lines& out, const std::string& dir) {
    out.add("    root {};", dir);
    out.add("    disable_symlinks if_not_owner;");
}

// nginx waits 60 s for PHP; a longer max_execution_time gets 10 s more than PHP's own limit.
constexpr int64_t nginxPhpWaitSeconds = 50;
constexpr int64_t defaultBodyMiB = 64;

void addBody(Lines& out, const SiteLayout& d, bool port80, const proto::PhpSettings& php) {
    addRoot(out, d.publicDir);
    out.add("    index index.php index.html;");
    out.add("    client_max_body_size {}m;", std::max(defaultBodyMiB, php.postMaxSize.value_or(0)));
    out.add("");
    if (port80)
        addAcmeOnPort80(out, d);
    else
        out.add(R"(    location ^~ /.well-known/acme-challenge/ {{ default_type "text/plain"; }})");
    out.add(R"(    location ~ /\.(?!well-known) {{ deny all; }})");
    out.add("");
    out.add("    location / {{ try_files $uri $uri/ /index.php?$query_string; }}");
    out.add(R"(    location ~ \.php$ {{)");
    out.add("        include snippets/fastcgi-php.conf;");
    out.add("        fastcgi_pass unix:{};", d.socket);
    if (php.maxExecutionTime && *php.maxExecutionTime > nginxPhpWaitSeconds)
        out.add("        fastcgi_read_timeout {}s;", *php.maxExecutionTime + 10);
    out.add("    }}");
}

// Whatever starts a program or changes the process: putenv would let LD_PRELOAD reach the
// program mail() starts (its sendmail), which applications need and so stays.
constexpr std::string_view disabledFunctions =
    "exec,passthru,shell_exec,system,proc_open,popen,putenv,dl,pcntl_exec,pcntl_fork,proc_nice,"
    "posix_kill,posix_setuid,posix_setgid";

// After the fixed lines, in the order of the table of bounds; sizes in MiB.
void addPhpValues(std::string& pool, const proto::PhpSettings& php) {
    for (const proto::PhpLimit& limit : proto::phpLimits) {
        const std::optional<int64_t>& value = php.*limit.member;
        if (!value)
            continue;
        const bool size = limit.member != &proto::PhpSettings::maxExecutionTime &&
                          limit.member != &proto::PhpSettings::maxInputVars;
        pool += fmt::format("php_value[{}] = {}{}\n", limit.name, *value, size ? "M" : "");
    }
    if (php.displayErrors)
        pool += fmt::format("php_flag[{}] = {}\n", proto::phpDisplayErrors,
                            *php.displayErrors ? "on" : "off");
}

} // namespace

std::string poolOpenBasedir(const SiteLayout& d) {
    return d.root + "/:/usr/share/php/";
}

std::string_view poolDisabledFunctions() {
    return disabledFunctions;
}

std::string renderPool(const SiteLayout& d, const proto::PhpSettings& php) {
    std::string pool = fmt::format(
        R"(; verwaltet von {slug}{note}
[{domain}]
user = {user}
group = {user}
listen = {socket}
listen.owner = www-data
listen.group = www-data
listen.mode = 0660
pm = ondemand
pm.max_children = 10
pm.process_idle_timeout = 30s
pm.max_requests = 500
chdir = /
php_admin_value[open_basedir] = {basedir}
php_admin_value[upload_tmp_dir] = {tmp}
php_admin_value[session.save_path] = {tmp}
php_admin_value[sys_temp_dir] = {tmp}
php_admin_value[error_log] = {logs}/php-error.log
php_admin_flag[log_errors] = on
php_admin_value[disable_functions] = {disabled}
)",
        fmt::arg("slug", build::slug), fmt::arg("note", overwrittenNote),
        fmt::arg("domain", d.domain), fmt::arg("user", d.user), fmt::arg("socket", d.socket),
        fmt::arg("basedir", poolOpenBasedir(d)), fmt::arg("tmp", d.tmp), fmt::arg("logs", d.logs),
        fmt::arg("disabled", disabledFunctions));
    addPhpValues(pool, php);
    return pool;
}

std::string renderVhost(const SiteLayout& d, VhostSettings settings) {
    Lines out;
    out.add("# verwaltet von {}{}", build::slug, overwrittenNote);
    addServerHead(out, d, settings, "80");
    if (!settings.ssl) {
        addBody(out, d, true, settings.php);
        out.add("}}");
        return out.take();
    }
    addAcmeOnPort80(out, d);
    out.add("    location / {{ return 301 https://$host$request_uri; }}");
    out.add("}}");
    addServerHead(out, d, settings, "443 ssl http2");
    out.add("    ssl_certificate {}/fullchain.pem;", d.certDir);
    out.add("    ssl_certificate_key {}/privkey.pem;", d.certDir);
    out.add("    ssl_protocols TLSv1.2 TLSv1.3;");
    out.add(R"(    add_header Strict-Transport-Security "max-age=31536000" always;)");
    addBody(out, d, false, settings.php);
    out.add("}}");
    return out.take();
}

// logrotate works inside logs/ as the site's user (su), so links planted there reach nothing
// the user could not touch anyway; copytruncate keeps PHP-FPM writing to the open file.
std::string renderLogrotate(const SiteLayout& d) {
    return fmt::format(R"(# verwaltet von {slug}{note}
{logs}/*.log {{
    su {user} {user}
    weekly
    rotate 8
    compress
    delaycompress
    missingok
    notifempty
    copytruncate
}}
)",
                       fmt::arg("slug", build::slug), fmt::arg("note", overwrittenNote),
                       fmt::arg("logs", d.logs), fmt::arg("user", d.user));
}

// The domain is a validated name (letters, digits, dots, hyphens), so it needs no escaping.
std::string defaultStartPage(const std::string& domain) {
    Lines out;
    out.add(
        R"(<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><title>{}</title></head>)",
        domain);
    out.add(R"(<body style="margin:0;min-height:100vh;display:flex;flex-direction:column;)"
            R"(align-items:center;justify-content:center;font-family:system-ui,-apple-system,)"
            R"('Segoe UI',Roboto,sans-serif;background:#f4f5f7">)");
    out.add("<h1>{}</h1><p>Diese Website wurde gerade eingerichtet.</p></body></html>", domain);
    return out.take();
}

} // namespace zorna::agent
