/* Stands in for the greeter or a user session in the benchmarks: the first
 * thing it does is append "PID SECONDS.NANOSECONDS" (CLOCK_REALTIME) to the
 * file named like itself plus ".stamp", so the driver learns when the
 * program the daemon launched began to run. A session then announces its
 * first picture on the ready socket ($SENTREL_SESSION_SOCK, byte 0x01) as
 * a real one would. Then it waits for a signal; SIGTERM ends it with the
 * default action.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    (void)argc;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // argv[0] is whatever the launcher chose; the file sits beside the
    // executable itself.
    char exe[4000] = "";
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len > 0) exe[len] = '\0';
    char path[4096];
    snprintf(path, sizeof path, "%s.stamp", len > 0 ? exe : argv[0]);
    char line[96];
    int n = snprintf(line, sizeof line, "%d %lld.%09ld\n", (int)getpid(), (long long)ts.tv_sec, ts.tv_nsec);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        (void)!write(fd, line, (size_t)n);
        close(fd);
    }
    const char* ready = getenv("SENTREL_SESSION_SOCK");
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (ready && strlen(ready) < sizeof addr.sun_path) {
        strcpy(addr.sun_path, ready);
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const char painted = 1;
        if (s >= 0 && connect(s, (struct sockaddr*)&addr, sizeof addr) == 0) (void)!write(s, &painted, 1);
        if (s >= 0) close(s);
    }
    for (;;) pause();
}
