/* A session program for the system tests: it reports, as one JSON object,
 * what a launched session sees of itself, then ends the way it was asked to.
 *
 * Words (arguments, or the same settings from the environment):
 *   PATH / PROBE_OUT=PATH      where the report goes (written to PATH.tmp,
 *                              then renamed, so a reader never sees half)
 *   exit=N / PROBE_EXIT=N      exit status (default 0)
 *   kill=S / PROBE_KILL=S      end by raising signal S instead
 *   sleep=N / PROBE_SLEEP=N    wait up to N seconds after the report ...
 *   release=P / PROBE_RELEASE=P  ... or until file P exists
 *
 * It also writes one line to standard output and one to standard error, so
 * a test can see where they went.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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

/* The descriptors in a /proc/<pid>/fd directory with their targets; the
 * directory's own descriptor is left out. Returns 0, or an errno. */
static int list_fds(FILE* f, const char* dir_path) {
    DIR* dir = opendir(dir_path);
    if (!dir) return errno;
    int own = dirfd(dir);
    int first = 1;
    fputc('[', f);
    struct dirent* e;
    while ((e = readdir(dir))) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (strcmp(dir_path, "/proc/self/fd") == 0 && fd == own) continue;
        char link[512], target[512];
        snprintf(link, sizeof link, "%s/%s", dir_path, e->d_name);
        ssize_t n = readlink(link, target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        fprintf(f, "%s{\"fd\":%d,\"target\":", first ? "" : ",", fd);
        json_string(f, target);
        fputc('}', f);
        first = 0;
    }
    fputc(']', f);
    closedir(dir);
    return 0;
}

/* Fields 4 to 7 of /proc/self/stat: ppid, pgrp, session, tty_nr. */
static void stat_fields(long out[4]) {
    out[0] = out[1] = out[2] = out[3] = -1;
    char buf[1024];
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return;
    buf[n] = '\0';
    char* p = strrchr(buf, ')');
    if (!p) return;
    char state;
    sscanf(p + 1, " %c %ld %ld %ld %ld", &state, &out[0], &out[1], &out[2], &out[3]);
}

static const char* setting(int argc, char** argv, const char* key, const char* env) {
    size_t len = strlen(key);
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], key, len) == 0 && argv[i][len] == '=') return argv[i] + len + 1;
    return getenv(env);
}

static void report(FILE* f, int argc, char** argv) {
    fprintf(f, "{\"pid\":%d,\"uid\":%d,\"euid\":%d,\"gid\":%d,\"egid\":%d", (int)getpid(), (int)getuid(),
            (int)geteuid(), (int)getgid(), (int)getegid());

    gid_t groups[256];
    int ng = getgroups(256, groups);
    fputs(",\"groups\":[", f);
    for (int i = 0; i < ng; ++i) fprintf(f, "%s%d", i ? "," : "", (int)groups[i]);
    fputc(']', f);

    char cwd[4096];
    fputs(",\"cwd\":", f);
    json_string(f, getcwd(cwd, sizeof cwd));

    fputs(",\"argv\":[", f);
    for (int i = 0; i < argc; ++i) {
        if (i) fputc(',', f);
        json_string(f, argv[i]);
    }
    fputs("],\"environ\":[", f);
    for (char** e = environ; *e; ++e) {
        if (e != environ) fputc(',', f);
        json_string(f, *e);
    }
    fputc(']', f);

    fputs(",\"ttyname0\":", f);
    json_string(f, ttyname(0));
    long st[4];
    stat_fields(st);
    fprintf(f, ",\"ppid\":%ld,\"pgrp\":%ld,\"sid\":%ld,\"tty_nr\":%ld", st[0], st[1], st[2], st[3]);
    /* Standard input's terminal opened by its name, as a program that
     * reopens its terminal does, and who owns it. */
    const char* tty_name = ttyname(0);
    int by_name = tty_name ? open(tty_name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    fputs(",\"tty_by_name\":", f);
    json_string(f, by_name >= 0 ? "opened" : tty_name ? strerror(errno) : "no terminal");
    if (by_name >= 0) close(by_name);
    struct stat tty_st;
    if (tty_name && stat(tty_name, &tty_st) == 0)
        fprintf(f, ",\"tty_owner\":[%d,%d,%d]", (int)tty_st.st_uid, (int)tty_st.st_gid,
                (int)(tty_st.st_mode & 07777));
    else
        fputs(",\"tty_owner\":null", f);
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    fprintf(f, ",\"dev_tty_opens\":%s", tty >= 0 ? "true" : "false");
    if (tty >= 0) close(tty);

    fputs(",\"fds\":", f);
    list_fds(f, "/proc/self/fd");
    /* The report file itself is open now; tell which one it is. */
    fprintf(f, ",\"report_fd\":%d", fileno(f));

    char parent_dir[64];
    snprintf(parent_dir, sizeof parent_dir, "/proc/%ld/fd", st[0]);
    fputs(",\"parent_fds\":", f);
    int err = list_fds(f, parent_dir);
    if (err) {
        fputs("null,\"parent_fds_error\":", f);
        json_string(f, strerror(err));
    }

    fputs(",\"signals\":{", f);
    for (int sig = 1; sig <= 31; ++sig) {
        struct sigaction sa;
        const char* what = "unknown";
        if (sigaction(sig, NULL, &sa) == 0)
            what = sa.sa_handler == SIG_DFL ? "default" : sa.sa_handler == SIG_IGN ? "ignore" : "handler";
        fprintf(f, "%s\"%d\":\"%s\"", sig > 1 ? "," : "", sig, what);
    }
    fputs("},\"blocked\":[", f);
    sigset_t mask;
    sigprocmask(SIG_BLOCK, NULL, &mask);
    int first = 1;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&mask, sig) == 1) {
            fprintf(f, "%s%d", first ? "" : ",", sig);
            first = 0;
        }
    fputs("]}\n", f);
}

int main(int argc, char** argv) {
    const char* out = getenv("PROBE_OUT");
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '/') out = argv[i];

    fputs("probe: stdout line\n", stdout);
    fflush(stdout);
    fputs("probe: stderr line\n", stderr);

    if (out) {
        char tmp[4096];
        snprintf(tmp, sizeof tmp, "%s.tmp", out);
        FILE* f = fopen(tmp, "we");
        if (!f) {
            fprintf(stderr, "probe: open %s: %s\n", tmp, strerror(errno));
            return 125;
        }
        report(f, argc, argv);
        if (fclose(f) != 0 || rename(tmp, out) != 0) {
            fprintf(stderr, "probe: write %s: %s\n", out, strerror(errno));
            return 125;
        }
    }

    const char* sleep_s = setting(argc, argv, "sleep", "PROBE_SLEEP");
    const char* release = setting(argc, argv, "release", "PROBE_RELEASE");
    if (sleep_s) {
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        double limit = atof(sleep_s);
        for (;;) {
            struct stat sb;
            if (release && stat(release, &sb) == 0) break;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 >= limit) break;
            struct timespec tick = {0, 50 * 1000 * 1000};
            nanosleep(&tick, NULL);
        }
    }

    const char* kill_s = setting(argc, argv, "kill", "PROBE_KILL");
    if (kill_s) {
        signal(atoi(kill_s), SIG_DFL);
        raise(atoi(kill_s));
    }
    const char* exit_s = setting(argc, argv, "exit", "PROBE_EXIT");
    return exit_s ? atoi(exit_s) : 0;
}
