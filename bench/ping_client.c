/* Times N sequential round trips of {"action":"ping"} (connect, request, answer, close). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* The monotonic clock is unaffected by changes to the system time, so the difference of two
   readings is a true duration. */
static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s SOCKET COUNT\n", argv[0]);
        return 2;
    }
    int count = atoi(argv[2]);
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[1]);
    static const char req[] = "{\"action\":\"ping\"}\n";
    char buf[4096];
    double start = now();
    for (int i = 0; i < count; i++) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, (struct sockaddr*)&a, sizeof a)) {
            perror("connect");
            return 1;
        }
        /* The length leaves out the terminating NUL, so the line feed is the last byte sent. */
        if (write(fd, req, sizeof req - 1) < 0)
            return 1;
        size_t got = 0;
        ssize_t n;
        /* One read may bring only part of the answer, so this collects until the server closes; a
           full buffer also ends it, as a zero-length read returns 0. */
        while ((n = read(fd, buf + got, sizeof buf - got)) > 0)
            got += (size_t)n;
        if (got == 0 || buf[got - 1] != '\n') {
            fprintf(stderr, "no answer\n");
            return 1;
        }
        close(fd);
    }
    /* Mean microseconds per round trip: 0.5 s for 10000 trips prints 50.0. */
    double us = (now() - start) / count * 1e6;
    printf("%.1f\n", us);
    return 0;
}
