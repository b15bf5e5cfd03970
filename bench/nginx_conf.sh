# Sourced by the nginx comparisons. nginx_conf DIR PORT CERT KEY BODY TLS writes DIR/nginx.conf:
# two workers, no access log, one listener for HTTP/1.1 and HTTP/2 over TLS on 127.0.0.1:PORT
# that answers GET /api/health with BODY (an nginx string: '\n' is a line feed) and the panel's
# headers. TLS holds the server block's protocol and suite lines.
nginx_conf() {
    local dir=$1 port=$2 cert=$3 key=$4 body=$5 tls=$6
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<CONF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log;
daemon off;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    keepalive_requests 10000000;
    server {
        listen 127.0.0.1:$port ssl http2;
        ssl_certificate $cert;
        ssl_certificate_key $key;
        $tls
        location = /api/health {
            default_type "application/json; charset=utf-8";
            add_header Cache-Control "no-store" always;
            add_header X-Content-Type-Options "nosniff" always;
            add_header X-Frame-Options "DENY" always;
            add_header Referrer-Policy "same-origin" always;
            add_header Content-Security-Policy "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'" always;
            add_header Strict-Transport-Security "max-age=31536000" always;
            return 200 '$body';
        }
    }
}
CONF
}
