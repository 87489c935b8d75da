/* A fake outside program (systemctl, plymouth), copied to DIR/bin/TOOL. It
 * records its arguments instead of acting, so no test can power the machine
 * off:
 *   - appends its arguments, tab-separated, as one line to DIR/records/TOOL,
 *     and its pid to DIR/pids;
 *   - then, if DIR/TOOL.hang holds N, sleeps N seconds;
 *   - else exits with the status in DIR/TOOL.exit, or 0.
 *
 * It is linked statically so that the loader never preloads pam_wrapper into
 * it: the daemon's children inherit the tests' LD_PRELOAD, and pam_wrapper's
 * start-up in many processes at once removes another's fresh directory as
 * stale and kills that process before it has run a line. A fake dying like
 * that reads as a request the daemon lost.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void fail(const char* what) {
    fprintf(stderr, "fake_tool: %s: %s\n", what, strerror(errno));
    exit(111);
}

/* One write with O_APPEND: concurrent calls never interleave inside a line. */
static void append(const char* path, const char* text, size_t len) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail(path);
    if (write(fd, text, len) != (ssize_t)len) fail(path);
    close(fd);
}

/* The number in a setting file, or -1 when there is none. */
static long setting(const char* dir, const char* tool, const char* kind) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s.%s", dir, tool, kind);
    FILE* f = fopen(path, "re");
    if (!f) return -1;
    long value = 0;
    if (fscanf(f, "%ld", &value) != 1) value = 0;
    fclose(f);
    return value;
}

int main(int argc, char** argv) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0) fail("/proc/self/exe");
    exe[n] = '\0';
    char tool[NAME_MAX + 1];
    snprintf(tool, sizeof tool, "%s", basename(exe));
    char* dir = dirname(dirname(exe));  /* DIR/bin/TOOL -> DIR */

    char line[8192];
    size_t len = 0;
    for (int i = 1; i < argc && len < sizeof line - 1; ++i)
        len += (size_t)snprintf(line + len, sizeof line - len, i > 1 ? "\t%s" : "%s", argv[i]);
    if (len > sizeof line - 2) len = sizeof line - 2;
    line[len++] = '\n';
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/records/%s", dir, tool);
    append(path, line, len);

    char pid[32];
    int pid_len = snprintf(pid, sizeof pid, "%d\n", (int)getpid());
    snprintf(path, sizeof path, "%s/pids", dir);
    append(path, pid, (size_t)pid_len);

    long hang = setting(dir, tool, "hang");
    if (hang >= 0) {
        struct timespec left = {hang, 0};
        while (nanosleep(&left, &left) < 0 && errno == EINTR) {
        }
        return 0;
    }
    long status = setting(dir, tool, "exit");
    return status >= 0 ? (int)status : 0;
}
