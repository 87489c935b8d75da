/*
 * A PAM module for the system tests, scripted by its arguments in the
 * stack line. Every entry point reads the same arguments:
 *
 *   prompt=secret:TEXT     a PAM_PROMPT_ECHO_OFF message
 *   prompt=visible:TEXT    a PAM_PROMPT_ECHO_ON message
 *   info=TEXT              a PAM_TEXT_INFO message
 *   error=TEXT             a PAM_ERROR_MSG message
 *   style=N[:TEXT]         a message of style N (any number)
 *   batch                  send all messages in one conversation call
 *                          (default: one call per message)
 *   expect=I:VALUE         the answer to prompt I (0-based, prompts only)
 *                          must be VALUE, else PAM_AUTH_ERR
 *   record=PATH            append each response, or NULL, as one line
 *   hang=SECONDS           sleep before talking (authenticate), before
 *                          answering (acct_mgmt) or before opening the
 *                          session (open_session)
 *   setcred_group=NAME     pam_setcred(ESTABLISH) adds NAME to the
 *                          process's supplementary groups
 *   putenv=NAME=VALUE      pam_open_session puts this into the PAM env
 *   open_session=fail      pam_open_session returns PAM_SESSION_ERR
 *   swallow_sigterm=SECONDS  pam_open_session waits up to SECONDS for a
 *                          SIGTERM to the process (the keeper holds it
 *                          blocked then) and takes it, so it never reaches
 *                          the session: a session that SIGTERM cannot end
 *   return=N               every entry point returns N (after its work)
 *   return=FN:N            only FN (authenticate, setcred, acct_mgmt,
 *                          open_session, close_session) returns N
 *   syslog=N               every entry point first writes N messages of
 *                          64 KiB with syslog(3), as modules log (the C
 *                          library holds its syslog lock while it formats)
 *
 * The messages are sent by pam_sm_authenticate only. Texts may contain
 * \xNN escapes to carry arbitrary bytes; a text with blanks needs PAM's
 * [bracketed argument] form.
 */
#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <time.h>
#include <security/pam_appl.h>
#include <security/pam_modules.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#define MAX_MESSAGES 16

struct script {
    struct pam_message messages[MAX_MESSAGES];
    char *texts[MAX_MESSAGES];
    int count;
    int batch;
    const char *expect[MAX_MESSAGES]; /* by prompt index */
    const char *record;
    unsigned hang;
    const char *setcred_group;
    const char *putenv;
    int open_session_fail;
    unsigned swallow_sigterm;
    int forced_all;            /* -1 when not set */
    const char *forced_fn;
    int forced_fn_code;
    unsigned syslog_count;
};

/* Decodes \xNN escapes; returns a malloc'd string. */
static char *unescape(const char *s) {
    char *out = malloc(strlen(s) + 1), *o = out;
    if (!out) return NULL;
    while (*s) {
        unsigned v;
        if (s[0] == '\\' && s[1] == 'x' && sscanf(s + 2, "%2x", &v) == 1) {
            *o++ = (char)v;
            s += 4;
        } else {
            *o++ = *s++;
        }
    }
    *o = '\0';
    return out;
}

static void add_message(struct script *sc, int style, const char *text) {
    if (sc->count == MAX_MESSAGES) return;
    sc->texts[sc->count] = unescape(text);
    sc->messages[sc->count].msg_style = style;
    sc->messages[sc->count].msg = sc->texts[sc->count];
    sc->count++;
}

static void parse(struct script *sc, int argc, const char **argv) {
    memset(sc, 0, sizeof *sc);
    sc->forced_all = -1;
    for (int i = 0; i < argc; ++i) {
        const char *a = argv[i];
        if (strncmp(a, "prompt=secret:", 14) == 0) add_message(sc, PAM_PROMPT_ECHO_OFF, a + 14);
        else if (strncmp(a, "prompt=visible:", 15) == 0) add_message(sc, PAM_PROMPT_ECHO_ON, a + 15);
        else if (strncmp(a, "info=", 5) == 0) add_message(sc, PAM_TEXT_INFO, a + 5);
        else if (strncmp(a, "error=", 6) == 0) add_message(sc, PAM_ERROR_MSG, a + 6);
        else if (strncmp(a, "style=", 6) == 0) {
            const char *colon = strchr(a + 6, ':');
            add_message(sc, atoi(a + 6), colon ? colon + 1 : "unknown style");
        } else if (strcmp(a, "batch") == 0) sc->batch = 1;
        else if (strncmp(a, "expect=", 7) == 0) {
            int idx = atoi(a + 7);
            const char *colon = strchr(a + 7, ':');
            if (colon && idx >= 0 && idx < MAX_MESSAGES) sc->expect[idx] = colon + 1;
        } else if (strncmp(a, "record=", 7) == 0) sc->record = a + 7;
        else if (strncmp(a, "hang=", 5) == 0) sc->hang = (unsigned)atoi(a + 5);
        else if (strncmp(a, "setcred_group=", 14) == 0) sc->setcred_group = a + 14;
        else if (strncmp(a, "putenv=", 7) == 0) sc->putenv = a + 7;
        else if (strcmp(a, "open_session=fail") == 0) sc->open_session_fail = 1;
        else if (strncmp(a, "swallow_sigterm=", 16) == 0) sc->swallow_sigterm = (unsigned)atoi(a + 16);
        else if (strncmp(a, "syslog=", 7) == 0) sc->syslog_count = (unsigned)atoi(a + 7);
        else if (strncmp(a, "return=", 7) == 0) {
            const char *colon = strchr(a + 7, ':');
            if (colon) {
                sc->forced_fn = strndup(a + 7, (size_t)(colon - (a + 7)));
                sc->forced_fn_code = atoi(colon + 1);
            } else {
                sc->forced_all = atoi(a + 7);
            }
        }
    }
}

static char log_text[64 * 1024];

__attribute__((constructor)) static void fill_log_text(void) { memset(log_text, 'x', sizeof log_text - 1); }

static void log_lines(const struct script *sc, const char *fn) {
    for (unsigned i = 0; i < sc->syslog_count; ++i) syslog(LOG_AUTHPRIV | LOG_DEBUG, "%s: %s", fn, log_text);
}

static void release(struct script *sc) {
    for (int i = 0; i < sc->count; ++i) free(sc->texts[i]);
    free((char *)sc->forced_fn);
}

static int finish(struct script *sc, const char *fn, int rc) {
    if (sc->forced_fn && strcmp(sc->forced_fn, fn) == 0) rc = sc->forced_fn_code;
    else if (sc->forced_all >= 0) rc = sc->forced_all;
    release(sc);
    return rc;
}

static void record_response(FILE *f, const struct pam_response *r) {
    if (!f) return;
    fprintf(f, "%s\n", r && r->resp ? r->resp : "NULL");
}

static void free_response(struct pam_response *r, int n) {
    if (!r) return;
    for (int i = 0; i < n; ++i) free(r[i].resp);
    free(r);
}

/* Runs the scripted dialogue; PAM_SUCCESS when every expectation holds. */
static int converse(pam_handle_t *pamh, struct script *sc) {
    if (sc->count == 0) return PAM_SUCCESS;
    const struct pam_conv *conv = NULL;
    int rc = pam_get_item(pamh, PAM_CONV, (const void **)&conv);
    if (rc != PAM_SUCCESS || !conv || !conv->conv) return PAM_CONV_ERR;

    FILE *rec = sc->record ? fopen(sc->record, "a") : NULL;
    const char *answers[MAX_MESSAGES] = {0};
    char *owned[MAX_MESSAGES] = {0};
    int result = PAM_SUCCESS;
    int step = sc->batch ? sc->count : 1;
    for (int first = 0; first < sc->count && result == PAM_SUCCESS; first += step) {
        const struct pam_message *msgs[MAX_MESSAGES];
        for (int k = 0; k < step; ++k) msgs[k] = &sc->messages[first + k];
        struct pam_response *resp = NULL;
        rc = conv->conv(step, msgs, &resp, conv->appdata_ptr);
        if (rc != PAM_SUCCESS) {
            if (rec) fprintf(rec, "conv returned %d\n", rc);
            result = PAM_CONV_ERR;
            break;
        }
        for (int k = 0; k < step; ++k) {
            record_response(rec, resp ? &resp[k] : NULL);
            if (resp && resp[k].resp) owned[first + k] = strdup(resp[k].resp);
            answers[first + k] = owned[first + k];
        }
        free_response(resp, step);
    }
    if (rec) fclose(rec);

    int prompt = 0;
    for (int i = 0; i < sc->count && result == PAM_SUCCESS; ++i) {
        int style = sc->messages[i].msg_style;
        if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
        const char *want = sc->expect[prompt++];
        if (want && (!answers[i] || strcmp(answers[i], want) != 0)) result = PAM_AUTH_ERR;
    }
    for (int i = 0; i < sc->count; ++i) free(owned[i]);
    return result;
}

/* Appends a group to the supplementary list the caller already set up
 * (the session keeper runs initgroups before pam_setcred). */
static int add_group(const char *name) {
    struct group *gr = getgrnam(name);
    if (!gr) return PAM_CRED_ERR;
    int n = getgroups(0, NULL);
    if (n < 0) return PAM_CRED_ERR;
    gid_t *list = calloc((size_t)n + 1, sizeof(gid_t));
    if (!list) return PAM_BUF_ERR;
    n = getgroups(n, list);
    int present = 0;
    for (int i = 0; i < n; ++i) present |= list[i] == gr->gr_gid;
    if (!present) list[n++] = gr->gr_gid;
    int rc = setgroups((size_t)n, list) == 0 ? PAM_SUCCESS : PAM_CRED_ERR;
    free(list);
    return rc;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv) {
    (void)flags;
    struct script sc;
    parse(&sc, argc, argv);
    log_lines(&sc, "authenticate");
    if (sc.hang) sleep(sc.hang);
    return finish(&sc, "authenticate", converse(pamh, &sc));
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv) {
    (void)pamh;
    struct script sc;
    parse(&sc, argc, argv);
    log_lines(&sc, "setcred");
    int rc = PAM_SUCCESS;
    if (sc.setcred_group && (flags & PAM_ESTABLISH_CRED)) rc = add_group(sc.setcred_group);
    return finish(&sc, "setcred", rc);
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t *pamh, int flags, int argc, const char **argv) {
    (void)pamh;
    (void)flags;
    struct script sc;
    parse(&sc, argc, argv);
    log_lines(&sc, "acct_mgmt");
    if (sc.hang) sleep(sc.hang);
    return finish(&sc, "acct_mgmt", PAM_SUCCESS);
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t *pamh, int flags, int argc, const char **argv) {
    (void)flags;
    struct script sc;
    parse(&sc, argc, argv);
    log_lines(&sc, "open_session");
    if (sc.hang) sleep(sc.hang);
    int rc = PAM_SUCCESS;
    if (sc.putenv) rc = pam_putenv(pamh, sc.putenv);
    if (sc.open_session_fail) rc = PAM_SESSION_ERR;
    if (sc.swallow_sigterm) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        struct timespec limit = {(time_t)sc.swallow_sigterm, 0};
        while (sigtimedwait(&term, NULL, &limit) < 0 && errno == EINTR) {
        }
    }
    return finish(&sc, "open_session", rc);
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t *pamh, int flags, int argc, const char **argv) {
    (void)pamh;
    (void)flags;
    struct script sc;
    parse(&sc, argc, argv);
    log_lines(&sc, "close_session");
    return finish(&sc, "close_session", PAM_SUCCESS);
}
