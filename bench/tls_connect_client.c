// One HTTPS connection per request: connect, TLS handshake, "GET <path>" with "Connection: close",
// read to the end. Each of the client threads does this in a loop for the given time; with
// "resume" it offers the session of its previous connection, otherwise every handshake is a full
// one (wrk and h2load both resume). Prints "requests/s p99-ms requests errors resumed"; the
// latency runs from connect() to the server's close.
//   bench_tls_connect_client HOST PORT PATH THREADS SECONDS full|resume
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

static struct sockaddr_in server;
static const char* host;
static const char* path;
static int seconds;
static int resume;
static SSL_CTX* ctx;

struct worker {
    pthread_t thread;
    double* latencies; // ms
    size_t count, cap;
    long errors, resumed;
};

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// One exchange; 0 when the whole answer came, its session kept in *session when resuming.
static int exchange(SSL_SESSION** session, long* resumed) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = -1;
    SSL* ssl = NULL;
    if (connect(fd, (struct sockaddr*)&server, sizeof server) != 0)
        goto out;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, host);
    if (*session)
        SSL_set_session(ssl, *session);
    if (SSL_connect(ssl) != 1)
        goto out;
    if (SSL_session_reused(ssl))
        ++*resumed;
    char request[512];
    int n = snprintf(request, sizeof request,
                     "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path, host);
    if (SSL_write(ssl, request, n) != n)
        goto out;
    char buf[16384];
    size_t got = 0;
    for (;;) {
        int r = SSL_read(ssl, buf, sizeof buf);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    if (got == 0 || strncmp(buf, "HTTP/1.1 200", 12) != 0)
        goto out;
    rc = 0;
    if (resume) {
        SSL_SESSION* s = SSL_get1_session(ssl);
        if (s && SSL_SESSION_is_resumable(s)) {
            if (*session)
                SSL_SESSION_free(*session);
            *session = s;
        } else if (s) {
            SSL_SESSION_free(s);
        }
    }
    SSL_shutdown(ssl);
out:
    if (ssl)
        SSL_free(ssl);
    close(fd);
    return rc;
}

static void* run(void* arg) {
    struct worker* w = arg;
    SSL_SESSION* session = NULL;
    double end = now_ms() + seconds * 1e3;
    for (;;) {
        double start = now_ms();
        if (start >= end)
            break;
        if (exchange(&session, &w->resumed) != 0) {
            ++w->errors;
            continue;
        }
        if (w->count == w->cap) {
            w->cap = w->cap ? w->cap * 2 : 4096;
            w->latencies = realloc(w->latencies, w->cap * sizeof *w->latencies);
        }
        w->latencies[w->count++] = now_ms() - start;
    }
    if (session)
        SSL_SESSION_free(session);
    return NULL;
}

static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s HOST PORT PATH THREADS SECONDS full|resume\n", argv[0]);
        return 2;
    }
    host = argv[1];
    path = argv[3];
    int threads = atoi(argv[4]);
    seconds = atoi(argv[5]);
    resume = strcmp(argv[6], "resume") == 0;
    server.sin_family = AF_INET;
    server.sin_port = htons((unsigned short)atoi(argv[2]));
    if (inet_pton(AF_INET, host, &server.sin_addr) != 1 || threads < 1 || seconds < 1) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
    // Sessions live in the threads' hands only: no client cache that could resume on its own.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    struct worker* workers = calloc((size_t)threads, sizeof *workers);
    double begin = now_ms();
    for (int i = 0; i < threads; ++i)
        pthread_create(&workers[i].thread, NULL, run, &workers[i]);
    size_t total = 0;
    long errors = 0, resumed = 0;
    for (int i = 0; i < threads; ++i) {
        pthread_join(workers[i].thread, NULL);
        total += workers[i].count;
        errors += workers[i].errors;
        resumed += workers[i].resumed;
    }
    double elapsed = (now_ms() - begin) / 1e3;
    double* all = malloc((total ? total : 1) * sizeof *all);
    size_t at = 0;
    for (int i = 0; i < threads; ++i) {
        memcpy(all + at, workers[i].latencies, workers[i].count * sizeof *all);
        at += workers[i].count;
        free(workers[i].latencies);
    }
    qsort(all, total, sizeof *all, by_value);
    double p99 = total ? all[(size_t)(total * 0.99 > 0 ? total * 0.99 - 1 : 0)] : 0;
    printf("%.0f %.2f %zu %ld %ld\n", total / elapsed, p99, total, errors, resumed);
    free(all);
    free(workers);
    SSL_CTX_free(ctx);
    return total ? 0 : 1;
}
