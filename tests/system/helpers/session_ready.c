/* A session program for the painting tests: it announces its first picture
 * on the ready socket named by $SENTREL_SESSION_SOCK (or does not), then
 * stays or ends as it was told.
 *
 * Settings, from the environment (READY_*) or as NAME=VALUE arguments with
 * the lower-case name (byte=2):
 *   READY_LINES=N   first print N lines "ready line I" (1..N) on standard
 *                   output, which is the session's log file
 *   READY_BYTE=B    the byte to send, in decimal (default 1); "none" never
 *                   connects, "close" connects and closes without a byte
 *   READY_DELAY=S   seconds to wait before connecting (default 0)
 *   READY_HOLD=S    seconds to hold the connection before writing (default 0)
 *   READY_STAY=S    seconds to stay after writing (default 0: exit at once)
 *   READY_RELEASE=P ... or less: staying ends as soon as file P exists
 *   READY_EXIT=N    exit status (default 0)
 * Fractions of seconds are allowed. Failures print "session_ready: ..." on
 * standard error and exit with 111.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static const char* setting(int argc, char** argv, const char* name, const char* env) {
    size_t len = strlen(name);
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], name, len) == 0 && argv[i][len] == '=') return argv[i] + len + 1;
    return getenv(env);
}

static void pause_for(const char* seconds) {
    if (!seconds || !*seconds) return;
    double s = strtod(seconds, NULL);
    if (s <= 0) return;
    struct timespec ts = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

/* Stays for the given seconds, or until the release file exists. */
static void stay(const char* seconds, const char* release) {
    if (!release || !*release) {
        pause_for(seconds);
        return;
    }
    double left = seconds ? strtod(seconds, NULL) : 0;
    while (left > 0 && access(release, F_OK) != 0) {
        pause_for("0.05");
        left -= 0.05;
    }
}

static int die(const char* what) {
    fprintf(stderr, "session_ready: %s: %s\n", what, strerror(errno));
    return 111;
}

int main(int argc, char** argv) {
    const char* lines = setting(argc, argv, "lines", "READY_LINES");
    const char* byte = setting(argc, argv, "byte", "READY_BYTE");
    const char* status = setting(argc, argv, "exit", "READY_EXIT");
    const int code = status ? atoi(status) : 0;

    for (int i = 1, n = lines ? atoi(lines) : 0; i <= n; ++i) printf("ready line %d\n", i);
    fflush(stdout);

    pause_for(setting(argc, argv, "delay", "READY_DELAY"));
    if (byte && strcmp(byte, "none") == 0) {
        stay(setting(argc, argv, "stay", "READY_STAY"), setting(argc, argv, "release", "READY_RELEASE"));
        return code;
    }

    const char* path = getenv("SENTREL_SESSION_SOCK");
    if (!path) {
        errno = ENOENT;
        return die("SENTREL_SESSION_SOCK");
    }
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return die(path);
    }
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return die("socket");
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) < 0) return die(path);
    printf("session_ready: connected to %s\n", path);
    fflush(stdout);

    pause_for(setting(argc, argv, "hold", "READY_HOLD"));
    if (!byte || strcmp(byte, "close") != 0) {
        unsigned char b = (unsigned char)(byte ? atoi(byte) : 1);
        if (write(fd, &b, 1) != 1) return die("write");
    }
    close(fd);
    stay(setting(argc, argv, "stay", "READY_STAY"), setting(argc, argv, "release", "READY_RELEASE"));
    return code;
}
