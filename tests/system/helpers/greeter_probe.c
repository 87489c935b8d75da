/* A greeter program for the system tests. The daemon starts a greeter with
 * no arguments, so everything comes from its environment:
 *
 *   GREETER_PROBE_LOG=PATH      one JSON line is appended per start: pid,
 *                               identity, process session, controlling tty,
 *                               standard input's tty, the clocks, and the
 *                               whole environment
 *   GREETER_PROBE_CONTROL=PATH  what to do, read at the start and then every
 *                               50 ms while staying: "stay" (also when the
 *                               file is missing), "exit" (exit 0), "crash"
 *                               (die of SIGSEGV), "exit N" (exit N),
 *                               "once" (write "stay" back, then exit 0, so
 *                               only this start ends)
 *
 * Every start thus shows up in the log even when it ends at once, so a test
 * can count restarts and time them.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static void json_string(FILE* f, const char* s) {
    if (!s) {
        fputs("null", f);
        return;
    }
    fputc('"', f);
    for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
        if (*p == '"' || *p == '\\')
            fprintf(f, "\\%c", *p);
        else if (*p < 0x20 || *p == 0x7f)
            fprintf(f, "\\u%04x", *p);
        else
            fputc(*p, f);
    }
    fputc('"', f);
}

static double clock_seconds(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void report(const char* path) {
    char line[65536];
    FILE* f = fmemopen(line, sizeof line - 2, "w");
    if (!f) return;
    char ttybuf[256] = "";
    ssize_t n = readlink("/proc/self/fd/0", ttybuf, sizeof ttybuf - 1);
    if (n > 0) ttybuf[n] = '\0';
    /* The controlling terminal as the kernel records it (tty_nr of
     * /proc/self/stat), named when it is a VT. */
    char* ctty = NULL;
    FILE* stat = fopen("/proc/self/stat", "re");
    if (stat) {
        char buf[4096];
        size_t got = fread(buf, 1, sizeof buf - 1, stat);
        buf[got] = '\0';
        fclose(stat);
        char* close_paren = strrchr(buf, ')');
        int tty_nr = 0;
        if (close_paren && sscanf(close_paren + 1, " %*c %*d %*d %*d %d", &tty_nr) == 1 && tty_nr != 0) {
            unsigned major = ((unsigned)tty_nr >> 8) & 0xfff;
            unsigned minor = ((unsigned)tty_nr & 0xff) | (((unsigned)tty_nr >> 12) & 0xfff00);
            char name[64];
            if (major == 4 && minor < 64)
                snprintf(name, sizeof name, "/dev/tty%u", minor);
            else
                snprintf(name, sizeof name, "dev %u:%u", major, minor);
            ctty = strdup(name);
        }
    }
    fprintf(f, "{\"pid\": %d, \"ppid\": %d, \"uid\": %u, \"euid\": %u, \"gid\": %u, \"egid\": %u, \"sid\": %d, "
               "\"pgid\": %d, \"monotonic\": %.6f, \"realtime\": %.6f, \"stdin\": ",
            (int)getpid(), (int)getppid(), (unsigned)getuid(), (unsigned)geteuid(), (unsigned)getgid(),
            (unsigned)getegid(), (int)getsid(0), (int)getpgrp(), clock_seconds(CLOCK_MONOTONIC),
            clock_seconds(CLOCK_REALTIME));
    json_string(f, n > 0 ? ttybuf : NULL);
    struct rlimit nofile = {0, 0};
    getrlimit(RLIMIT_NOFILE, &nofile);
    fprintf(f, ", \"nofile\": [%llu, %llu]", (unsigned long long)nofile.rlim_cur,
            (unsigned long long)nofile.rlim_max);
    fputs(", \"ctty\": ", f);
    json_string(f, ctty);
    fputs(", \"env\": {", f);
    for (char** e = environ; *e; ++e) {
        const char* eq = strchr(*e, '=');
        if (!eq) continue;
        char name[1024];
        size_t len = (size_t)(eq - *e) < sizeof name - 1 ? (size_t)(eq - *e) : sizeof name - 1;
        memcpy(name, *e, len);
        name[len] = '\0';
        if (e != environ) fputs(", ", f);
        json_string(f, name);
        fputs(": ", f);
        json_string(f, eq + 1);
    }
    fputs("}}\n", f);
    fclose(f);
    free(ctty);

    int out = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) {
        fprintf(stderr, "greeter_probe: open %s: %s\n", path, strerror(errno));
        return;
    }
    /* One write, so lines of starts that overlap never interleave. */
    ssize_t w = write(out, line, strlen(line));
    (void)w;
    close(out);
}

/* 0: stay; 1: exit with *status; 2: crash. */
static int read_control(const char* path, int* status) {
    if (!path) return 0;
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char word[64] = "";
    int code = 0;
    int got = fscanf(f, "%63s %d", word, &code);
    fclose(f);
    if (got >= 1 && strcmp(word, "exit") == 0) {
        *status = got == 2 ? code : 0;
        return 1;
    }
    if (got >= 1 && strcmp(word, "crash") == 0) return 2;
    if (got >= 1 && strcmp(word, "once") == 0) {
        int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t w = write(fd, "stay\n", 5);
            (void)w;
            close(fd);
        }
        *status = 0;
        return 1;
    }
    return 0;
}

int main(void) {
    const char* log = getenv("GREETER_PROBE_LOG");
    const char* control = getenv("GREETER_PROBE_CONTROL");
    if (log) report(log);
    printf("greeter_probe: started as uid %u\n", (unsigned)getuid());
    fflush(stdout);
    for (;;) {
        int status = 0;
        switch (read_control(control, &status)) {
        case 1:
            return status;
        case 2:
            signal(SIGSEGV, SIG_DFL);
            raise(SIGSEGV);
            _exit(139);
        default:
            break;
        }
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}
