/* The floor for the start-up figure: the least a socket-activated login
 * daemon must do before it can serve, and nothing more. It binds a Unix
 * stream socket, gives it mode 0660, listens, prints CLOCK_REALTIME as
 * "SECONDS.NANOSECONDS" on standard output, removes the socket and exits.
 *
 *   floor SOCKET_PATH
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: floor SOCKET_PATH\n", stderr);
        return 2;
    }
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (strlen(argv[1]) >= sizeof addr.sun_path) {
        fputs("floor: path too long\n", stderr);
        return 1;
    }
    strcpy(addr.sun_path, argv[1]);
    unlink(argv[1]);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) < 0 || chmod(argv[1], 0660) < 0 ||
        listen(fd, -1) < 0) {
        perror("floor");
        return 1;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    printf("%lld.%09ld\n", (long long)ts.tv_sec, ts.tv_nsec);
    fflush(stdout);
    unlink(argv[1]);
    return 0;
}
