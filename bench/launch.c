/* Records the moment of the exec for the start-up figures: writes
 * CLOCK_REALTIME ("SECONDS.NANOSECONDS") to the file $BENCH_STAMP, then
 * executes $BENCH_EXEC with this program's own arguments. Both variables
 * are removed first, so the program sees the environment it was meant to.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    (void)argc;
    const char* stamp = getenv("BENCH_STAMP");
    const char* target = getenv("BENCH_EXEC");
    if (!stamp || !target) {
        fputs("launch: BENCH_STAMP and BENCH_EXEC must be set\n", stderr);
        return 127;
    }
    char path[4096], exe[4096];
    snprintf(path, sizeof path, "%s", stamp);
    snprintf(exe, sizeof exe, "%s", target);
    unsetenv("BENCH_STAMP");
    unsetenv("BENCH_EXEC");
    char line[64];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int n = snprintf(line, sizeof line, "%lld.%09ld\n", (long long)ts.tv_sec, ts.tv_nsec);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, line, (size_t)n) != n) {
        perror("launch: stamp");
        return 127;
    }
    close(fd);
    argv[0] = exe;
    execv(exe, argv);
    perror("launch: execv");
    return 127;
}
