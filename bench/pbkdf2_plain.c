/* One PBKDF2-HMAC-SHA-256 derivation as the store makes it (16-byte salt, 210000 iterations,
 * 32-byte key), called straight through OpenSSL: the yardstick for hashPassword.
 * Usage: bench_pbkdf2_plain [rounds]; prints the fastest and the mean milliseconds of one
 * derivation (the fastest is the steadier figure on a busy machine). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/evp.h>

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 20;
    const char* password = "benchmark-passwort";
    const unsigned char salt[16] = "0123456789abcdef";
    unsigned char key[32];
    double total = 0, fastest = 0;
    if (rounds < 1)
        rounds = 1;
    for (int i = 0; i < rounds; ++i) {
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        if (PKCS5_PBKDF2_HMAC(password, (int)strlen(password), salt, sizeof salt, 210000,
                              EVP_sha256(), sizeof key, key) != 1)
            return 1;
        clock_gettime(CLOCK_MONOTONIC, &end);
        double ms =
            (double)(end.tv_sec - start.tv_sec) * 1e3 + (double)(end.tv_nsec - start.tv_nsec) / 1e6;
        total += ms;
        if (i == 0 || ms < fastest)
            fastest = ms;
    }
    printf("plain PKCS5_PBKDF2_HMAC: fastest %.3f ms, mean %.3f ms (%d rounds, key %02x%02x...)\n",
           fastest, total / rounds, rounds, key[0], key[1]);
    return 0;
}
