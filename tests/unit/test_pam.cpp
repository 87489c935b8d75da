// The PAM code table, the conversation callback driven with a recording
// Conversation, and the parts of PamTransaction that need no PAM module.
//
// The PamStack suite runs against real modules: it needs the process to be
// started under pam_wrapper with SENTREL_TEST_PAM_MODULE naming the scripted
// test module and PAM_WRAPPER_SERVICE_DIR holding its stacks (the system
// test test_pam.py does that); elsewhere it is skipped.
#include "base/log.hpp"
#include "pam_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <security/pam_appl.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One recorded conversation operation: kind is "secret", "visible", "info" or "error", and text is
// the prompt or message as the callback delivered it.
struct Call {
    std::string kind;
    std::string text;
};

// Records every call; answers prompts from a queue (nullopt = no answer).
class Recording final : public Conversation {
public:
    // answers is consumed front first, one entry per prompt; destroyed, when set, lets a test see
    // whether the transaction freed this conversation.
    std::vector<Call> calls;
    std::vector<std::optional<std::string>> answers;
    bool* destroyed = nullptr;

    ~Recording() override {
        if (destroyed) *destroyed = true;
    }
    std::optional<SecretString> prompt_secret(std::string_view t) override { return answer("secret", t); }
    std::optional<SecretString> prompt_visible(std::string_view t) override { return answer("visible", t); }
    void info(std::string_view t) override { calls.push_back({"info", std::string(t)}); }
    void error(std::string_view t) override { calls.push_back({"error", std::string(t)}); }

private:
    // The call is recorded before any answer is taken, so unanswered prompts still show in calls.
    // An empty queue and a nullopt entry both give nullopt; for example, answers {"hunter2",
    // "4242"} with three prompts gives "hunter2", "4242", then nullopt.
    std::optional<SecretString> answer(const char* kind, std::string_view t) {
        calls.push_back({kind, std::string(t)});
        if (answers.empty()) return std::nullopt;
        auto a = std::move(answers.front());
        answers.erase(answers.begin());
        if (!a) return std::nullopt;
        return SecretString(*a);
    }
};

// storage owns the pam_message structs and pointers points into it. The pointers are collected
// only after storage is complete, because a push_back can reallocate and move the earlier structs.
struct Messages {
    std::vector<pam_message> storage;
    std::vector<const pam_message*> pointers;

    Messages(std::initializer_list<std::pair<int, const char*>> list) {
        for (auto& [style, text] : list) storage.push_back(pam_message{style, text});
        for (auto& m : storage) pointers.push_back(&m);
    }
    // Gives the array-of-pointers layout that sentrel_pam_conv takes as its message argument.
    const pam_message** data() { return pointers.data(); }
    int count() const { return static_cast<int>(pointers.size()); }
};

// Releases a response array the way a PAM module does: each resp string first, then the array
// itself.
void free_responses(pam_response* r, int n) {
    for (int i = 0; i < n; ++i) std::free(r[i].resp);
    std::free(r);
}

// Maps a null response to "<null>" so a whole row of responses can be compared in one EXPECT_EQ.
std::string resp_text(const pam_response& r) { return r.resp ? std::string(r.resp) : std::string("<null>"); }

}  // namespace

TEST(PamCode, TextTable) {
    // The index is the code value, so the loop checks both the text for each code and that value()
    // returns the code unchanged.
    const char* expected[32] = {
        "SUCCESS",          "OPEN_ERR",     "SYMBOL_ERR",        "SERVICE_ERR",    "SYSTEM_ERR",
        "BUF_ERR",          "PERM_DENIED",  "AUTH_ERR",          "CRED_INSUFFICIENT", "AUTHINFO_UNAVAIL",
        "USER_UNKNOWN",     "MAXTRIES",     "NEW_AUTHTOK_REQD",  "ACCT_EXPIRED",   "SESSION_ERR",
        "CRED_UNAVAIL",     "CRED_EXPIRED", "CRED_ERR",          "NO_MODULE_DATA", "CONV_ERR",
        "AUTHTOK_ERR",      "AUTHTOK_RECOVERY_ERR", "AUTHTOK_LOCK_BUSY", "AUTHTOK_DISABLE_AGING", "TRY_AGAIN",
        "IGNORE",           "ABORT",        "AUTHTOK_EXPIRED",   "MODULE_UNKNOWN", "BAD_ITEM",
        "CONV_AGAIN",       "INCOMPLETE",
    };
    for (int code = 0; code < 32; ++code) {
        EXPECT_EQ(PamCode(code).text(), expected[code]) << code;
        EXPECT_EQ(PamCode(code).value(), code);
    }
    // The table must agree with the library's own constants.
    EXPECT_EQ(PamCode(PAM_CONV_ERR).text(), "CONV_ERR");
    EXPECT_EQ(PamCode(PAM_NEW_AUTHTOK_REQD).text(), "NEW_AUTHTOK_REQD");
    EXPECT_EQ(PamCode(PAM_INCOMPLETE).text(), "INCOMPLETE");
    // Codes past the table and negative codes all fall back to "SYSTEM_ERR".
    for (int code : {32, 40, 255, 1000, -1}) EXPECT_EQ(PamCode(code).text(), "SYSTEM_ERR") << code;
}

// Each call breaks one precondition: a zero or negative count, a null message array, a null
// response out-pointer, or null application data. The callback must refuse all of these before
// allocating or calling the conversation, so out stays null and nothing is recorded.
TEST(PamConversation, RefusesMalformedCalls) {
    Recording conv;
    Messages one{{PAM_PROMPT_ECHO_OFF, "p"}};
    pam_response* out = nullptr;
    EXPECT_EQ(sentrel_pam_conv(0, one.data(), &out, &conv), PAM_CONV_ERR);
    EXPECT_EQ(sentrel_pam_conv(-1, one.data(), &out, &conv), PAM_CONV_ERR);
    EXPECT_EQ(sentrel_pam_conv(1, nullptr, &out, &conv), PAM_CONV_ERR);
    EXPECT_EQ(sentrel_pam_conv(1, one.data(), nullptr, &conv), PAM_CONV_ERR);
    EXPECT_EQ(sentrel_pam_conv(1, one.data(), &out, nullptr), PAM_CONV_ERR);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(conv.calls.empty());
}

// Responses are positional, one per message. Only prompts draw answers: "hunter2" goes to the
// secret prompt, "4242" to "Code: ", and the last prompt finds the queue empty and gets null.
// Info, error and the unknown style 9 get null, and every resp_retcode is 0.
TEST(PamConversation, EveryStyleInOrder) {
    Recording conv;
    conv.answers = {"hunter2", "4242"};
    Messages msgs{{PAM_PROMPT_ECHO_OFF, "Password: "},
                  {PAM_TEXT_INFO, "hello"},
                  {9, "odd style"},
                  {PAM_ERROR_MSG, "oops"},
                  {PAM_PROMPT_ECHO_ON, "Code: "},
                  {PAM_PROMPT_ECHO_ON, nullptr}};
    pam_response* out = nullptr;
    ASSERT_EQ(sentrel_pam_conv(msgs.count(), msgs.data(), &out, &conv), PAM_SUCCESS);
    ASSERT_NE(out, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < msgs.count(); ++i) {
        got.push_back(resp_text(out[i]));
        EXPECT_EQ(out[i].resp_retcode, 0);
    }
    // A prompt left unanswered gets a null response, not a failed call.
    EXPECT_EQ(got, (std::vector<std::string>{"hunter2", "<null>", "<null>", "<null>", "4242", "<null>"}));
    // Style 9 is skipped, so six messages produce five recorded calls.
    ASSERT_EQ(conv.calls.size(), 5u);  // the unknown style reaches no operation
    EXPECT_EQ(conv.calls[0].kind, "secret");
    EXPECT_EQ(conv.calls[0].text, "Password: ");
    EXPECT_EQ(conv.calls[1].kind, "info");
    EXPECT_EQ(conv.calls[2].kind, "error");
    EXPECT_EQ(conv.calls[2].text, "oops");
    EXPECT_EQ(conv.calls[3].kind, "visible");
    EXPECT_EQ(conv.calls[4].kind, "visible");
    EXPECT_EQ(conv.calls[4].text, "");  // a null text reads as empty
    free_responses(out, msgs.count());
}

// An answer holding a nul byte at index 2 cannot become a C string without being cut short. That
// prompt gets a null response, and the next prompt is still answered.
TEST(PamConversation, AnswerWithNulByteIsDropped) {
    Recording conv;
    conv.answers = {std::string("ab\0cd", 5), "fine"};
    Messages msgs{{PAM_PROMPT_ECHO_OFF, "a"}, {PAM_PROMPT_ECHO_OFF, "b"}};
    pam_response* out = nullptr;
    ASSERT_EQ(sentrel_pam_conv(2, msgs.data(), &out, &conv), PAM_SUCCESS);
    EXPECT_EQ(out[0].resp, nullptr);
    EXPECT_EQ(resp_text(out[1]), "fine");
    free_responses(out, 2);
}

// An empty answer differs from no answer: it gives a non-null pointer to an empty string.
TEST(PamConversation, EmptyAnswerIsAnEmptyString) {
    Recording conv;
    conv.answers = {""};
    Messages msgs{{PAM_PROMPT_ECHO_ON, "x"}};
    pam_response* out = nullptr;
    ASSERT_EQ(sentrel_pam_conv(1, msgs.data(), &out, &conv), PAM_SUCCESS);
    ASSERT_NE(out[0].resp, nullptr);
    EXPECT_STREQ(out[0].resp, "");
    free_responses(out, 1);
}

// Message text reaches info and error as UTF-8. Valid multibyte sequences pass through unchanged,
// and each ill-formed part is replaced by one U+FFFD, which is three bytes in UTF-8.
TEST(PamConversation, InvalidUtf8IsReplaced) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"end\xc3", "end\xef\xbf\xbd"},
        // A truncated three-byte sequence is one maximal subpart: one U+FFFD.
        {"\xe2\x82x", "\xef\xbf\xbdx"},
        // A surrogate encoding is three ill-formed bytes.
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        // Overlong forms are never valid.
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    // A fresh Recording for each case keeps calls down to the one message.
    for (const auto& c : cases) {
        Recording conv;
        Messages msgs{{PAM_ERROR_MSG, c.in}};
        pam_response* out = nullptr;
        ASSERT_EQ(sentrel_pam_conv(1, msgs.data(), &out, &conv), PAM_SUCCESS);
        ASSERT_EQ(conv.calls.size(), 1u);
        EXPECT_EQ(conv.calls[0].text, c.out) << c.in;
        free_responses(out, 1);
    }
}

// If a conversation throws partway through, the whole call fails with PAM_CONV_ERR and out is left
// null. calls ending at 2 shows that the second prompt was reached.
TEST(PamConversation, ThrowingConversationFailsTheCall) {
    Messages msgs{{PAM_PROMPT_ECHO_OFF, "a"}, {PAM_PROMPT_ECHO_OFF, "b"}};
    // The first answer is stored before the second prompt throws; the
    // callback must free it (the sanitizer build would report a leak).
    int calls = 0;
    struct Thrower final : public Conversation {
        int* calls;
        explicit Thrower(int* c) : calls(c) {}
        std::optional<SecretString> prompt_secret(std::string_view) override {
            // The post-increment compares the old count, so the first call returns "first" and the
            // second throws.
            if ((*calls)++ == 1) throw std::runtime_error("gone");
            return SecretString(std::string("first"));
        }
        std::optional<SecretString> prompt_visible(std::string_view) override { return std::nullopt; }
    } thrower(&calls);
    pam_response* out = nullptr;
    EXPECT_EQ(sentrel_pam_conv(2, msgs.data(), &out, &thrower), PAM_CONV_ERR);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(calls, 2);
}

// SilentConversation logs PAM error messages as warnings under the pam_session target and drops
// info messages. Exactly one newline in the capture shows that one line was written.
TEST(PamConversation, DefaultErrorIsLoggedInfoIsNot) {
    SilentConversation conv;
    Messages msgs{{PAM_ERROR_MSG, "disk on fire"}, {PAM_TEXT_INFO, "just saying"}};
    ::setenv("NO_COLOR", "1", 1);
    // NO_COLOR is exported before slog::init so that initialisation sees it.
    slog::init();
    testing::internal::CaptureStdout();
    pam_response* out = nullptr;
    ASSERT_EQ(sentrel_pam_conv(2, msgs.data(), &out, &conv), PAM_SUCCESS);
    std::string logged = testing::internal::GetCapturedStdout();
    free_responses(out, 2);
    EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
    EXPECT_NE(logged.find("sentrel_daemon::pam_session: PAM error: disk on fire"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("just saying"), std::string::npos) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
}

// PasswordConversation answers every secret prompt with its stored password and leaves visible
// prompts null, while SilentConversation answers nothing. The same messages are reused, and out is
// freed before it is overwritten by the second call.
TEST(PamConversation, PasswordAndSilentAnswers) {
    PasswordConversation password(SecretString(std::string("s3cret")));
    SilentConversation silent;
    Messages msgs{{PAM_PROMPT_ECHO_OFF, "Password: "}, {PAM_PROMPT_ECHO_ON, "login: "},
                  {PAM_PROMPT_ECHO_OFF, "again: "}};
    pam_response* out = nullptr;
    ASSERT_EQ(sentrel_pam_conv(3, msgs.data(), &out, &password), PAM_SUCCESS);
    EXPECT_EQ(resp_text(out[0]), "s3cret");
    EXPECT_EQ(out[1].resp, nullptr);
    EXPECT_EQ(resp_text(out[2]), "s3cret");  // every secret prompt gets a copy
    free_responses(out, 3);
    ASSERT_EQ(sentrel_pam_conv(3, msgs.data(), &out, &silent), PAM_SUCCESS);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i].resp, nullptr);
    free_responses(out, 3);
}

// Nul bytes are refused before pam_start is called. A bad service gives SERVICE_ERR, and a bad
// user gives BUF_ERR. The service text in the message keeps its nul, which is why the expected
// strings are built with explicit lengths.
TEST(PamTransaction, NulBytesRefusedBeforePamStart) {
    struct Case {
        std::string service, user, text;
    };
    const Case cases[] = {
        {std::string("sentrel\0x", 9), "alice", std::string("pam_start( sentrel\0x ): SERVICE_ERR", 35)},
        {"sentrel-daemon", std::string("al\0ice", 6), "pam_start( sentrel-daemon ): BUF_ERR"},
        // The service is checked first.
        {std::string("s\0", 2), std::string("u\0", 2), std::string("pam_start( s\0 ): SERVICE_ERR", 28)},
    };
    for (const auto& c : cases) {
        bool destroyed = false;
        auto conv = std::make_unique<Recording>();
        conv->destroyed = &destroyed;
        // The conversation is moved in before the outcome is known, so destroyed becoming true
        // shows that a failed start frees it.
        auto tx = PamTransaction::start(c.service, c.user, std::move(conv));
        ASSERT_FALSE(tx);
        EXPECT_EQ(tx.error().text, c.text);
        EXPECT_TRUE(destroyed);
    }
}

// pam_start only reads the service's configuration; no module runs until an
// operation asks for one, so these need no special stack.
TEST(PamTransaction, ItemsAndEnvironmentWithoutModules) {
    bool destroyed = false;
    auto conv = std::make_unique<Recording>();
    conv->destroyed = &destroyed;
    auto tx = PamTransaction::start("sentrel-unit-test", "nobody", std::move(conv));
    ASSERT_TRUE(tx) << tx.error().text;
    ASSERT_NE(tx->handle(), nullptr);

    // "/dev/tty" is eight bytes long, so the embedded nul sits at position 8, as the error
    // reports.
    auto bad = tx->set_tty(std::string("/dev/tty\0" "7", 10));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "nul byte found in provided data at position: 8");

    ASSERT_TRUE(tx->set_tty("/dev/tty7"));
    const void* item = nullptr;
    ASSERT_EQ(pam_get_item(tx->handle(), PAM_TTY, &item), PAM_SUCCESS);
    EXPECT_STREQ(static_cast<const char*>(item), "/dev/tty7");

    // No environment exists until set_session_type adds the XDG_SESSION_TYPE entry.
    EXPECT_TRUE(tx->environment().empty());
    ASSERT_TRUE(tx->set_session_type());
    EXPECT_EQ(tx->environment(), std::vector<std::string>{"XDG_SESSION_TYPE=wayland"});

    // Moving keeps the conversation where PAM's application data points.
    const void* conv_item = nullptr;
    ASSERT_EQ(pam_get_item(tx->handle(), PAM_CONV, &conv_item), PAM_SUCCESS);
    void* appdata = static_cast<const pam_conv*>(conv_item)->appdata_ptr;
    // The moved-from transaction is left with a null handle, so only moved can end the PAM
    // session.
    PamTransaction moved = std::move(*tx);
    EXPECT_EQ(tx->handle(), nullptr);
    ASSERT_EQ(pam_get_item(moved.handle(), PAM_CONV, &conv_item), PAM_SUCCESS);
    EXPECT_EQ(static_cast<const pam_conv*>(conv_item)->appdata_ptr, appdata);
    EXPECT_FALSE(destroyed);

    // end closes the handle and destroys the conversation. After that the handle is null, and a
    // repeat call has nothing left to act on.
    moved.end();
    EXPECT_EQ(moved.handle(), nullptr);
    EXPECT_TRUE(destroyed);
    moved.end();  // a second end is harmless
}

// end_in_child drops the handle but leaves the conversation alive, which is why the test deletes
// raw itself. end_silently_after_fork, by contrast, does destroy its conversation.
TEST(PamTransaction, EndInChildLeavesTheConversationAlone) {
    bool destroyed = false;
    auto owned = std::make_unique<Recording>();
    owned->destroyed = &destroyed;
    Recording* raw = owned.get();
    {
        auto tx = PamTransaction::start("sentrel-unit-test", "nobody", std::move(owned));
        ASSERT_TRUE(tx);
        tx->end_in_child();
        EXPECT_EQ(tx->handle(), nullptr);
    }
    EXPECT_FALSE(destroyed);
    delete raw;  // in a keeper this object is never freed; here the test owns it

    destroyed = false;
    auto conv = std::make_unique<Recording>();
    conv->destroyed = &destroyed;
    auto tx = PamTransaction::start("sentrel-unit-test", "nobody", std::move(conv));
    ASSERT_TRUE(tx);
    tx->end_silently_after_fork();
    EXPECT_EQ(tx->handle(), nullptr);
    EXPECT_TRUE(destroyed);
}

// After use_fork_safe_conversation, PAM's callback is no longer sentrel_pam_conv. The replacement
// answers every prompt with null and writes each error message to stderr as "PAM error: " plus its
// text. It drops info messages and still refuses a zero count.
TEST(PamTransaction, ForkSafeConversationReplacesTheCallback) {
    auto tx = PamTransaction::start("sentrel-unit-test", "nobody", std::make_unique<Recording>());
    ASSERT_TRUE(tx);
    tx->use_fork_safe_conversation();
    const void* item = nullptr;
    ASSERT_EQ(pam_get_item(tx->handle(), PAM_CONV, &item), PAM_SUCCESS);
    const auto* conv = static_cast<const pam_conv*>(item);
    ASSERT_NE(conv->conv, nullptr);
    EXPECT_NE(conv->conv, &sentrel_pam_conv);

    Messages msgs{{PAM_PROMPT_ECHO_OFF, "Password: "}, {PAM_ERROR_MSG, "keeper trouble"}, {PAM_TEXT_INFO, "hi"}};
    testing::internal::CaptureStderr();
    pam_response* out = nullptr;
    int rc = conv->conv(3, msgs.data(), &out, conv->appdata_ptr);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, PAM_SUCCESS);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i].resp, nullptr);
    free_responses(out, 3);
    EXPECT_EQ(err, "PAM error: keeper trouble\n");
    EXPECT_EQ(conv->conv(0, msgs.data(), &out, nullptr), PAM_CONV_ERR);
}

// ---- Against real modules under pam_wrapper (see the file comment) ----

namespace {

// Names the scripted test module; a null value means the process was not started by test_pam.py.
const char* test_module() { return std::getenv("SENTREL_TEST_PAM_MODULE"); }

// The do/while(0) wrapper makes the macro a single statement, so it works after an unbraced if.
// GTEST_SKIP returns from the enclosing function, so the macro must sit directly in the test body.
#define REQUIRE_PAM_STACK()                                                              \
    do {                                                                                 \
        if (!test_module() || !std::getenv("PAM_WRAPPER_SERVICE_DIR"))                   \
            GTEST_SKIP() << "needs pam_wrapper and SENTREL_TEST_PAM_MODULE (test_pam.py)"; \
    } while (0)

// Defaults to a SilentConversation and always starts the transaction as root.
Result<PamTransaction> start_service(const char* service, std::unique_ptr<Conversation> conv = nullptr) {
    if (!conv) conv = std::make_unique<SilentConversation>();
    return PamTransaction::start(service, "root", std::move(conv));
}

}  // namespace

// Each service's stack (written by test_pam.py) makes one call fail with a
// chosen code; the error must name that call and that code.
TEST(PamStack, EveryFailingCallIsNamed) {
    // Each transaction lives in its own block, so it ends before the next service starts.
    REQUIRE_PAM_STACK();
    {
        auto tx = start_service("fail-auth");
        ASSERT_TRUE(tx) << tx.error().text;
        auto st = tx->authenticate();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, "pam_authenticate: AUTH_ERR");
    }
    {
        auto tx = start_service("fail-account");
        ASSERT_TRUE(tx);
        auto st = tx->authenticate();
        ASSERT_FALSE(st);
        // authenticate also runs account management, so a failure there is reported under
        // pam_acct_mgmt.
        EXPECT_EQ(st.error().text, "pam_acct_mgmt: NEW_AUTHTOK_REQD");
    }
    {
        auto tx = start_service("fail-setcred");
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->authenticate());
        auto st = tx->establish_credentials();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, "pam_setcred( ESTABLISH ): CRED_ERR");
    }
    {
        auto tx = start_service("fail-session");
        ASSERT_TRUE(tx);
        auto st = tx->open_session();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, "pam_open_session: SESSION_ERR");
        // close_session is still attempted after a failed open, and this stack makes it fail with
        // ABORT.
        auto closed = tx->close_session();
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().text, "pam_close_session: ABORT");
    }
}

// The steps run in session order: session type, authenticate, establish credentials, open session.
// The environment keeps the transaction's own entry first, then the module's entry with its spaces
// intact.
TEST(PamStack, SessionEnvironmentFromModules) {
    REQUIRE_PAM_STACK();
    auto tx = start_service("env");
    ASSERT_TRUE(tx) << tx.error().text;
    ASSERT_TRUE(tx->set_session_type());
    ASSERT_TRUE(tx->authenticate());
    ASSERT_TRUE(tx->establish_credentials());
    ASSERT_TRUE(tx->open_session());
    EXPECT_EQ(tx->environment(),
              (std::vector<std::string>{"XDG_SESSION_TYPE=wayland", "SENTREL_FROM_PAM=yes it is"}));
    EXPECT_TRUE(tx->close_session());
    tx->delete_credentials();
}

// seen stays valid after the move because tx owns the conversation until the test ends. The
// module's four messages arrive in order, and its invalid byte arrives replaced by U+FFFD.
TEST(PamStack, DialogueThroughTheCallback) {
    REQUIRE_PAM_STACK();
    auto conv = std::make_unique<Recording>();
    conv->answers = {"hunter2", "4242"};
    Recording* seen = conv.get();
    auto tx = start_service("dialogue", std::move(conv));
    ASSERT_TRUE(tx) << tx.error().text;
    ASSERT_TRUE(tx->authenticate());
    ASSERT_EQ(seen->calls.size(), 4u);
    EXPECT_EQ(seen->calls[0].kind, "secret");
    EXPECT_EQ(seen->calls[0].text, "Password:");
    EXPECT_EQ(seen->calls[1].kind, "info");
    EXPECT_EQ(seen->calls[1].text, "hello");
    EXPECT_EQ(seen->calls[2].kind, "error");
    EXPECT_EQ(seen->calls[2].text, "bad\xef\xbf\xbd" "byte");
    EXPECT_EQ(seen->calls[3].kind, "visible");
    EXPECT_EQ(seen->calls[3].text, "Code:");

    // A wrong answer fails the module's check.
    auto wrong = std::make_unique<Recording>();
    // The correct password paired with a wrong second answer makes the module fail authentication.
    wrong->answers = {"hunter2", "0000"};
    auto tx2 = start_service("dialogue", std::move(wrong));
    ASSERT_TRUE(tx2);
    auto st = tx2->authenticate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "pam_authenticate: AUTH_ERR");
}
