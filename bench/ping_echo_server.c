/* The floor for the agent's round trip: a minimal Unix-socket server with the same framing
 * (read to the first line feed, answer one line, close), one thread per connection. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void* serve(void* arg) {
    int fd = (int)(long)arg;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        if (memchr(buf, '\n', (size_t)n))
            break;
    static const char answer[] = "{\"ok\":true,\"data\":{\"version\":\"0.1.0\"}}\n";
    if (n > 0)
        (void)!write(fd, answer, sizeof answer - 1);
    close(fd);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
        return 2;
    }
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[1]);
    unlink(argv[1]);
    if (bind(l, (struct sockaddr*)&a, sizeof a) || listen(l, 4096)) {
        perror("listen");
        return 1;
    }
    for (;;) {
        int fd = accept(l, NULL, NULL);
        if (fd < 0)
            continue;
        pthread_t t;
        pthread_create(&t, NULL, serve, (void*)(long)fd);
        pthread_detach(t);
    }
}
