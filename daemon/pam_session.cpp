// The Linux-PAM transaction and its conversation callbacks.
//
// Two callbacks exist. `sentrel_pam_conv` serves the daemon: it hands each
// message to the transaction's Conversation object. `fork_safe_conv` serves
// a session keeper after the fork: it touches no object of the daemon, takes
// no lock and uses no logger, because the keeper is a copy of a
// multi-threaded process and any lock it inherited may be held forever.
#include "pam_session.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <security/pam_appl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr std::array<std::string_view, 32> code_texts = {
    "SUCCESS",       "OPEN_ERR",         "SYMBOL_ERR",   "SERVICE_ERR",
    "SYSTEM_ERR",    "BUF_ERR",          "PERM_DENIED",  "AUTH_ERR",
    "CRED_INSUFFICIENT", "AUTHINFO_UNAVAIL", "USER_UNKNOWN", "MAXTRIES",
    "NEW_AUTHTOK_REQD", "ACCT_EXPIRED",  "SESSION_ERR",  "CRED_UNAVAIL",
    "CRED_EXPIRED",  "CRED_ERR",         "NO_MODULE_DATA", "CONV_ERR",
    "AUTHTOK_ERR",   "AUTHTOK_RECOVERY_ERR", "AUTHTOK_LOCK_BUSY", "AUTHTOK_DISABLE_AGING",
    "TRY_AGAIN",     "IGNORE",           "ABORT",        "AUTHTOK_EXPIRED",
    "MODULE_UNKNOWN", "BAD_ITEM",        "CONV_AGAIN",   "INCOMPLETE",
};

constexpr const char* session_type_entry = "XDG_SESSION_TYPE=wayland";

// PAM texts come from modules and may hold any bytes; the conversations
// (and the greeter behind one of them) get UTF-8, with every maximal
// ill-formed subsequence replaced by U+FFFD as Unicode recommends.
std::string lossy_text(const char* text) { return text ? utf8_lossy(text) : std::string(); }

void wipe_and_free(char* p) {
    if (p == nullptr) return;
    explicit_bzero(p, std::strlen(p));
    std::free(p);
}

void free_responses(pam_response* responses, int count) {
    for (int i = 0; i < count; ++i) wipe_and_free(responses[i].resp);
    std::free(responses);
}

// Copies an answer into memory from malloc, which PAM frees. Nullptr with
// `ok` set when the answer is dropped (NUL byte); `ok` clear when malloc failed.
char* answer_copy(const SecretString& answer, bool& ok) {
    ok = true;
    std::string_view a = answer.view();
    if (a.find('\0') != std::string_view::npos) return nullptr;
    char* p = static_cast<char*>(std::malloc(a.size() + 1));
    if (p == nullptr) {
        ok = false;
        return nullptr;
    }
    std::memcpy(p, a.data(), a.size());
    p[a.size()] = '\0';
    return p;
}

void write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

// The keeper's conversation: no prompt gets an answer, error messages go to
// standard error with write(2). Only calloc is called, and glibc keeps its
// allocator usable in a forked child.
extern "C" int fork_safe_conv(int count, const struct pam_message** messages, struct pam_response** responses,
                              void*) {
    if (count < 1 || messages == nullptr || responses == nullptr) return PAM_CONV_ERR;
    auto* out = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (out == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message* m = messages[i];
        if (m == nullptr || m->msg_style != PAM_ERROR_MSG) continue;
        static constexpr char prefix[] = "PAM error: ";
        write_all(2, prefix, sizeof prefix - 1);
        if (m->msg != nullptr) write_all(2, m->msg, std::strlen(m->msg));
        write_all(2, "\n", 1);
    }
    *responses = out;
    return PAM_SUCCESS;
}

const struct pam_conv fork_safe_pam_conv = {fork_safe_conv, nullptr};

pthread_rwlock_t fork_gate = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
// Whether this thread is inside a PAM call and so holds the gate shared.
thread_local bool inside_pam = false;

// One PAM call of the daemon, with the gate held shared.
class PamCall {
public:
    PamCall() {
        pthread_rwlock_rdlock(&fork_gate);
        inside_pam = true;
    }
    ~PamCall() {
        inside_pam = false;
        pthread_rwlock_unlock(&fork_gate);
    }
    PamCall(const PamCall&) = delete;
    PamCall& operator=(const PamCall&) = delete;
};

// While the conversation runs, the module only waits for it: a keeper may be
// forked meanwhile, and a dialogue waiting for the greeter's answer must not
// hold every launch back.
class ConversationTurn {
public:
    ConversationTurn() : held_(inside_pam) {
        if (!held_) return;
        inside_pam = false;
        pthread_rwlock_unlock(&fork_gate);
    }
    ~ConversationTurn() {
        if (!held_) return;
        pthread_rwlock_rdlock(&fork_gate);
        inside_pam = true;
    }
    ConversationTurn(const ConversationTurn&) = delete;
    ConversationTurn& operator=(const ConversationTurn&) = delete;

private:
    bool held_;
};

std::unexpected<Error> pam_failure(std::string_view call, int rc) {
    return fail(std::string(call) + std::string(PamCode(rc).text()));
}

}  // namespace

std::string_view PamCode::text() const { return code_texts[code_]; }

PamForkGate::PamForkGate() { pthread_rwlock_wrlock(&fork_gate); }
PamForkGate::~PamForkGate() { pthread_rwlock_unlock(&fork_gate); }

void Conversation::info(std::string_view) {}

void Conversation::error(std::string_view text) {
    slog::warn(slog::Target::PamSession, "PAM error: {}", text);
}

std::optional<SecretString> PasswordConversation::prompt_secret(std::string_view) { return password_.copy(); }

extern "C" int sentrel_pam_conv(int count, const struct pam_message** messages, struct pam_response** responses,
                                void* appdata) {
    if (count < 1 || messages == nullptr || responses == nullptr || appdata == nullptr) return PAM_CONV_ERR;
    auto* conversation = static_cast<Conversation*>(appdata);
    ConversationTurn turn;
    auto* out = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (out == nullptr) return PAM_BUF_ERR;
    // A Conversation may throw (allocation, a closed channel); an exception
    // must not unwind through libpam's C frames.
    try {
        for (int i = 0; i < count; ++i) {
            out[i].resp = nullptr;
            out[i].resp_retcode = 0;
            const pam_message* m = messages[i];
            if (m == nullptr) continue;
            std::string text = lossy_text(m->msg);
            std::optional<SecretString> answer;
            switch (m->msg_style) {
            case PAM_PROMPT_ECHO_OFF: answer = conversation->prompt_secret(text); break;
            case PAM_PROMPT_ECHO_ON: answer = conversation->prompt_visible(text); break;
            case PAM_ERROR_MSG: conversation->error(text); break;
            case PAM_TEXT_INFO: conversation->info(text); break;
            default: break;
            }
            if (!answer) continue;
            bool ok = true;
            out[i].resp = answer_copy(*answer, ok);
            if (!ok) {
                free_responses(out, i);
                return PAM_BUF_ERR;
            }
        }
    } catch (const std::bad_alloc&) {
        free_responses(out, count);
        return PAM_BUF_ERR;
    } catch (...) {
        free_responses(out, count);
        return PAM_CONV_ERR;
    }
    *responses = out;
    return PAM_SUCCESS;
}

PamTransaction::PamTransaction(pam_handle_t* handle, std::unique_ptr<Conversation> conversation)
    : handle_(handle), conversation_(std::move(conversation)) {}

PamTransaction::PamTransaction(PamTransaction&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), conversation_(std::move(other.conversation_)) {}

PamTransaction& PamTransaction::operator=(PamTransaction&& other) noexcept {
    if (this != &other) {
        end();
        handle_ = std::exchange(other.handle_, nullptr);
        conversation_ = std::move(other.conversation_);
    }
    return *this;
}

PamTransaction::~PamTransaction() { end(); }

Result<PamTransaction> PamTransaction::start(std::string_view service, std::string_view user,
                                             std::unique_ptr<Conversation> conversation) {
    std::string call = "pam_start( " + std::string(service) + " ): ";
    if (service.find('\0') != std::string_view::npos) return pam_failure(call, PAM_SERVICE_ERR);
    if (user.find('\0') != std::string_view::npos) return pam_failure(call, PAM_BUF_ERR);
    std::string service_c(service), user_c(user);
    // The Conversation lives in its own heap cell, so its address (PAM's
    // application data) survives moves of the transaction.
    const struct pam_conv conv = {sentrel_pam_conv, conversation.get()};
    pam_handle_t* handle = nullptr;
    int rc = 0;
    {
        PamCall call;
        rc = pam_start(service_c.c_str(), user_c.c_str(), &conv, &handle);
    }
    if (rc != PAM_SUCCESS) return pam_failure(call, rc);
    return PamTransaction(handle, std::move(conversation));
}

Status PamTransaction::set_tty(std::string_view tty) {
    if (auto ok = check_c_string(tty); !ok) return std::unexpected(ok.error());
    std::string tty_c(tty);
    PamCall call;
    int rc = pam_set_item(handle_, PAM_TTY, tty_c.c_str());
    if (rc != PAM_SUCCESS) return pam_failure("pam_set_item( PAM_TTY ): ", rc);
    return {};
}

Status PamTransaction::set_session_type() {
    PamCall call;
    int rc = pam_putenv(handle_, session_type_entry);
    if (rc != PAM_SUCCESS) return pam_failure(fmt::format("pam_putenv( {} ): ", session_type_entry), rc);
    return {};
}

Status PamTransaction::put_environment(std::string_view name, std::string_view value) {
    const std::string entry = fmt::format("{}={}", name, value);
    if (entry.find('\0') != std::string::npos) return pam_failure(fmt::format("pam_putenv( {} ): ", entry), PAM_BUF_ERR);
    int rc = pam_putenv(handle_, entry.c_str());
    if (rc != PAM_SUCCESS) return pam_failure(fmt::format("pam_putenv( {} ): ", entry), rc);
    return {};
}

Status PamTransaction::authenticate() {
    PamCall call;
    int rc = pam_authenticate(handle_, 0);
    if (rc != PAM_SUCCESS) return pam_failure("pam_authenticate: ", rc);
    rc = pam_acct_mgmt(handle_, 0);
    if (rc != PAM_SUCCESS) return pam_failure("pam_acct_mgmt: ", rc);
    return {};
}

Status PamTransaction::establish_credentials() {
    int rc = pam_setcred(handle_, PAM_ESTABLISH_CRED);
    if (rc != PAM_SUCCESS) return pam_failure("pam_setcred( ESTABLISH ): ", rc);
    return {};
}

Status PamTransaction::open_session() {
    int rc = pam_open_session(handle_, 0);
    if (rc != PAM_SUCCESS) return pam_failure("pam_open_session: ", rc);
    return {};
}

Status PamTransaction::close_session() {
    int rc = pam_close_session(handle_, 0);
    if (rc != PAM_SUCCESS) return pam_failure("pam_close_session: ", rc);
    return {};
}

std::vector<std::string> PamTransaction::environment() {
    std::vector<std::string> out;
    char** list = pam_getenvlist(handle_);
    if (list == nullptr) return out;
    for (char** entry = list; *entry != nullptr; ++entry) {
        out.emplace_back(*entry);
        std::free(*entry);
    }
    std::free(list);
    return out;
}

void PamTransaction::end() {
    if (handle_ != nullptr) {
        PamCall call;
        pam_end(std::exchange(handle_, nullptr), PAM_SUCCESS);
    }
    conversation_.reset();
}

void PamTransaction::use_fork_safe_conversation() {
    if (handle_ != nullptr) pam_set_item(handle_, PAM_CONV, &fork_safe_pam_conv);
}

void PamTransaction::end_silently_after_fork() {
    if (handle_ != nullptr) {
        PamCall call;
        pam_end(std::exchange(handle_, nullptr), PAM_SUCCESS | PAM_DATA_SILENT);
    }
    conversation_.reset();
}

void PamTransaction::end_in_child() {
    if (handle_ != nullptr) pam_end(std::exchange(handle_, nullptr), PAM_SUCCESS);
    // The object is the daemon's, copied by fork: its destructor might close
    // a channel or take a lock that belongs to another thread of the daemon.
    (void)conversation_.release();
}

void PamTransaction::delete_credentials() {
    if (handle_ != nullptr) pam_setcred(handle_, PAM_DELETE_CRED);
}
