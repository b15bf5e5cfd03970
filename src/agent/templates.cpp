// The generated files of a domain, written line by line: the PHP-FPM pool, the nginx virtual
// host, the log rotation and the default start page.
#include "agent/domains.hpp"

#include <fmt/format.h>

#include "agent/system_paths.hpp"
#include "core/file.hpp"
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

std::string serverName(const TplData& d) {
    if (d.www)
        return fmt::format("server_name {} www.{};", d.domain, d.domain);
    return fmt::format("server_name {};", d.domain);
}

void addListenPlain(Lines& out) {
    out.add("    listen 80;");
    out.add("    listen [::]:80;");
}

// nginx's master opens these as root, so they stay out of logs/, which the site's user owns.
void addLogs(Lines& out, const TplData& d) {
    out.add("    access_log {};", d.accessLog);
    out.add("    error_log {};", d.errorLog);
}

// certbot writes the challenges as root, so they come from a directory only root can write,
// never from public/.
void addAcmeOnPort80(Lines& out, const TplData& d) {
    out.add("    location ^~ /.well-known/acme-challenge/ {{ root {}; }}", d.acme);
}

void addBody(Lines& out, const TplData& d, bool port80) {
    out.add("    root {};", d.publicDir);
    out.add("    index index.php index.html;");
    out.add("    client_max_body_size 64m;");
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
    out.add("    }}");
}

} // namespace

TplData newTplData(const std::string& domain, const std::string& php, bool www, bool ssl) {
    TplData d;
    d.domain = domain;
    d.php = php;
    d.www = www;
    d.ssl = ssl;
    d.slug = std::string(build::slug);
    d.root = joinPath(paths::wwwDir(), domain);
    d.publicDir = joinPath(d.root, "public");
    d.logs = joinPath(d.root, "logs");
    d.tmp = joinPath(d.root, "tmp");
    d.user = sysUserOf(domain);
    d.socket = fmt::format("{}/{}-{}.sock", systemPaths().phpRun, d.slug, domain);
    d.accessLog = fmt::format("{}/{}.access.log", systemPaths().nginxLog, domain);
    d.errorLog = fmt::format("{}/{}.error.log", systemPaths().nginxLog, domain);
    d.acme = acmeWebroot();
    return d;
}

std::string acmeWebroot() {
    return joinPath(paths::wwwDir(), ".acme");
}

std::string poolPath(const std::string& domain, const std::string& php) {
    return fmt::format("{}/{}/fpm/pool.d/{}-{}.conf", systemPaths().phpEtc, php, build::slug,
                       domain);
}

std::string vhostPath(const std::string& domain) {
    return fmt::format("{}/sites-available/{}-{}.conf", systemPaths().nginxEtc, build::slug,
                       domain);
}

std::string vhostLink(const std::string& domain) {
    return fmt::format("{}/sites-enabled/{}-{}.conf", systemPaths().nginxEtc, build::slug, domain);
}

std::string logrotatePath(const std::string& domain) {
    return fmt::format("{}/{}-{}", systemPaths().logrotateEtc, build::slug, domain);
}

std::string renderPool(const TplData& d) {
    Lines out;
    out.add("; verwaltet von {}{}", d.slug, overwrittenNote);
    out.add("[{}]", d.domain);
    out.add("user = {}", d.user);
    out.add("group = {}", d.user);
    out.add("listen = {}", d.socket);
    out.add("listen.owner = www-data");
    out.add("listen.group = www-data");
    out.add("listen.mode = 0660");
    out.add("pm = ondemand");
    out.add("pm.max_children = 10");
    out.add("pm.process_idle_timeout = 30s");
    out.add("pm.max_requests = 500");
    out.add("chdir = /");
    out.add("php_admin_value[open_basedir] = {}/:/usr/share/php/", d.root);
    out.add("php_admin_value[upload_tmp_dir] = {}", d.tmp);
    out.add("php_admin_value[session.save_path] = {}", d.tmp);
    out.add("php_admin_value[sys_temp_dir] = {}", d.tmp);
    out.add("php_admin_value[error_log] = {}/php-error.log", d.logs);
    out.add("php_admin_flag[log_errors] = on");
    out.add("php_admin_value[disable_functions] = exec,passthru,shell_exec,system,proc_open,popen");
    return out.take();
}

std::string renderVhost(const TplData& d) {
    Lines out;
    out.add("# verwaltet von {}{}", d.slug, overwrittenNote);
    out.add("server {{");
    addListenPlain(out);
    out.add("    {}", serverName(d));
    addLogs(out, d);
    if (!d.ssl) {
        addBody(out, d, true);
        out.add("}}");
        return out.take();
    }
    addAcmeOnPort80(out, d);
    out.add("    location / {{ return 301 https://$host$request_uri; }}");
    out.add("}}");
    const std::string live = systemPaths().letsencrypt + "/live/" + d.domain;
    out.add("server {{");
    out.add("    listen 443 ssl http2;");
    out.add("    listen [::]:443 ssl http2;");
    out.add("    {}", serverName(d));
    addLogs(out, d);
    out.add("    ssl_certificate {}/fullchain.pem;", live);
    out.add("    ssl_certificate_key {}/privkey.pem;", live);
    out.add("    ssl_protocols TLSv1.2 TLSv1.3;");
    out.add(R"(    add_header Strict-Transport-Security "max-age=31536000" always;)");
    addBody(out, d, false);
    out.add("}}");
    return out.take();
}

// logrotate works inside logs/ as the site's user (su), so links planted there reach nothing
// the user could not touch anyway; copytruncate keeps PHP-FPM writing to the open file.
std::string renderLogrotate(const TplData& d) {
    Lines out;
    out.add("# verwaltet von {}{}", d.slug, overwrittenNote);
    out.add("{}/*.log {{", d.logs);
    out.add("    su {} {}", d.user, d.user);
    out.add("    weekly");
    out.add("    rotate 8");
    out.add("    compress");
    out.add("    delaycompress");
    out.add("    missingok");
    out.add("    notifempty");
    out.add("    copytruncate");
    out.add("}}");
    return out.take();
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
