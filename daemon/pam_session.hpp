// One Linux-PAM transaction, and the conversations through which PAM
// modules talk to whoever stands behind a login.
#pragma once

#include "base/error.hpp"
#include "base/secret.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pam_handle;
typedef struct pam_handle pam_handle_t;

// A Linux-PAM return code; values above 31 read as SYSTEM_ERR.
class PamCode {
public:
    explicit PamCode(int raw) : code_(raw < 0 || raw > 31 ? std::uint8_t{4} : static_cast<std::uint8_t>(raw)) {}
    [[nodiscard]] std::uint8_t value() const { return code_; }
    [[nodiscard]] std::string_view text() const;

private:
    std::uint8_t code_;
};

class Conversation {
public:
    virtual ~Conversation() = default;
    virtual std::optional<SecretString> prompt_secret(std::string_view text) = 0;
    virtual std::optional<SecretString> prompt_visible(std::string_view text) = 0;
    virtual void info(std::string_view text);   // ignored
    virtual void error(std::string_view text);  // WARN "PAM error: " + text
};

// Answers every secret prompt with a copy of its password.
class PasswordConversation final : public Conversation {
public:
    explicit PasswordConversation(SecretString password) : password_(std::move(password)) {}
    std::optional<SecretString> prompt_secret(std::string_view) override;
    std::optional<SecretString> prompt_visible(std::string_view) override { return std::nullopt; }

private:
    SecretString password_;
};

// Answers nothing.
class SilentConversation final : public Conversation {
public:
    std::optional<SecretString> prompt_secret(std::string_view) override { return std::nullopt; }
    std::optional<SecretString> prompt_visible(std::string_view) override { return std::nullopt; }
};

// Held exclusively across the fork of a session keeper, while every PAM call
// of the daemon holds it shared (outside the conversation callback, where a
// module only waits for an answer). glibc makes its malloc and stdio locks
// usable again in a forked child, but not the lock of syslog(3), which PAM
// modules use on every call: a keeper forked while a module on another
// thread was inside syslog would hang at its own first log line. A fork may
// therefore wait for the PAM calls in progress (a module's failure delay);
// writers are preferred, so a stream of PAM calls cannot hold it off.
class [[nodiscard]] PamForkGate {
public:
    PamForkGate();
    ~PamForkGate();
    PamForkGate(const PamForkGate&) = delete;
    PamForkGate& operator=(const PamForkGate&) = delete;
};

// The PAM conversation callback, exposed for tests.
extern "C" int sentrel_pam_conv(int count, const struct pam_message** messages,
                                struct pam_response** responses, void* appdata);

class PamTransaction {
public:
    [[nodiscard]] static Result<PamTransaction> start(std::string_view service, std::string_view user,
                                                      std::unique_ptr<Conversation> conversation);
    PamTransaction(PamTransaction&&) noexcept;
    PamTransaction& operator=(PamTransaction&&) noexcept;
    PamTransaction(const PamTransaction&) = delete;
    PamTransaction& operator=(const PamTransaction&) = delete;
    ~PamTransaction();  // end()

    [[nodiscard]] Status set_tty(std::string_view tty);
    [[nodiscard]] Status set_session_type();
    // pam_putenv("NAME=value"), before the session is opened so that
    // session modules (pam_systemd) see it.
    [[nodiscard]] Status put_environment(std::string_view name, std::string_view value);
    [[nodiscard]] Status authenticate();
    [[nodiscard]] Status establish_credentials();
    [[nodiscard]] Status open_session();
    [[nodiscard]] Status close_session();
    [[nodiscard]] std::vector<std::string> environment();
    // pam_end(handle, PAM_SUCCESS), then the conversation is destroyed.
    void end();

    // For a forked session keeper (sound fork behaviour); these never touch
    // the fork gate, which the keeper inherits held:
    // Replaces the conversation with one that is safe after fork (no
    // answers; error messages written to standard error with write(2)).
    void use_fork_safe_conversation();
    // Ends the daemon's copy after a fork with PAM_DATA_SILENT, so modules
    // do not tear down what the keeper still uses.
    void end_silently_after_fork();
    // In the keeper: releases only the PAM handle; the daemon's copied
    // conversation object is never destroyed there.
    void end_in_child();
    // pam_setcred(PAM_DELETE_CRED), result ignored.
    void delete_credentials();

    [[nodiscard]] pam_handle_t* handle() const { return handle_; }

private:
    PamTransaction(pam_handle_t* handle, std::unique_ptr<Conversation> conversation);

    pam_handle_t* handle_ = nullptr;
    // Its address is PAM's application data and must not move: heap cell.
    std::unique_ptr<Conversation> conversation_;
};
