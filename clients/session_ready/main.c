/* sentrel-session-ready: tells the login daemon that this session has put
 * its first picture on the screen.
 *
 * A session script runs it once, after the session has painted. It connects
 * to the Unix stream socket named by $SENTREL_SESSION_SOCK and writes the
 * single byte 0x01; the daemon reads that byte and closes the connection.
 * Without the variable (a session started some other way) there is nobody
 * to tell: exit 0 without doing anything. Failures are printed to standard
 * error and end with status 1, so the script can log them; the session
 * itself goes on either way.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int fail(const char *what, const char *path) {
    fprintf(stderr, "sentrel-session-ready: %s %s: %s\n", what, path, strerror(errno));
    return 1;
}

int main(void) {
    const char *path = getenv("SENTREL_SESSION_SOCK");
    if (path == NULL || path[0] == '\0') return 0;

    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof addr.sun_path) {
        fprintf(stderr, "sentrel-session-ready: socket path too long: %s\n", path);
        return 1;
    }
    strcpy(addr.sun_path, path);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket for", path);
    if (connect(fd, (const struct sockaddr *)&addr, sizeof addr) < 0) return fail("connect to", path);

    /* MSG_NOSIGNAL: a daemon that already gave up on this socket must show
     * up as an error message, not as a SIGPIPE death. */
    const unsigned char painted = 0x01;
    ssize_t n;
    do {
        n = send(fd, &painted, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return fail("write to", path);
    if (close(fd) < 0 && errno != EINTR) return fail("close", path);
    return 0;
}
