// No buffer of the frame reader that is given back holds an answer: free()
// is interposed, and while one decode runs every block given back is
// searched for the answer's text. Sanitizers bring their own allocator, so
// there the test is skipped.
#include "sentrel/ipc/wire.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <string>
#include <string_view>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SENTREL_FREE_WATCH 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define SENTREL_FREE_WATCH 0
#endif
#endif
#ifndef SENTREL_FREE_WATCH
#define SENTREL_FREE_WATCH 1
#endif

namespace ipc = sentrel::ipc;

namespace {

// Plain values only: free() may run while a thread's other TLS is gone.
thread_local const char* watched = nullptr;
thread_local std::size_t watched_size = 0;
thread_local bool seen_in_freed = false;

}  // namespace

#if SENTREL_FREE_WATCH
extern "C" void __libc_free(void*);

extern "C" void free(void* p) {
    if (p != nullptr && watched != nullptr &&
        memmem(p, malloc_usable_size(p), watched, watched_size) != nullptr)
        seen_in_freed = true;
    __libc_free(p);
}
#endif

namespace {

// Decodes `body` while frees are watched for `answer`; the decoded answer
// is wiped before it is given back, as the daemon does.
bool decode_leaves_no_copy(const std::string& body, const std::string& answer, bool& decoded_right) {
    seen_in_freed = false;
    watched = answer.data();
    watched_size = answer.size();
    {
        auto decoded = ipc::decode_request(body);
        auto* response = decoded ? std::get_if<ipc::AuthResponse>(&*decoded) : nullptr;
        decoded_right = response != nullptr && response->answer && *response->answer == answer;
        if (response != nullptr && response->answer)
            explicit_bzero(response->answer->data(), response->answer->capacity());
    }
    watched = nullptr;
    return !seen_in_freed;
}

TEST(WireSecrets, NoBufferOfTheReaderIsGivenBackHoldingTheAnswer) {
    if (!SENTREL_FREE_WATCH) GTEST_SKIP() << "a sanitizer's allocator is in place";
    // Long enough to outgrow every small buffer on the way.
    const std::string answer = "Zq7 correct horse battery staple, \xc3\xa9t\xc3\xa9 " + std::string(200, 'k');
    const std::string bodies[] = {
        R"({"type":"AuthResponse","answer":")" + answer + R"("})",
        R"({"answer":")" + answer + R"(","type":"AuthResponse","extra":[{"answer":1}]})",
        // Escapes: the frame holds them, the decoded text does not.
        R"({"type":"AuthResponse","answer":"\u005Aq7 correct horse battery staple, \u00e9t\u00e9 )" +
            std::string(200, 'k') + R"("})",
        R"({"type":"AuthResponse","answer":"first","answer":")" + answer + R"("})",
    };
    for (const auto& body : bodies) {
        bool decoded_right = false;
        const bool clean = decode_leaves_no_copy(body, answer, decoded_right);
        EXPECT_TRUE(decoded_right) << body.substr(0, 60);
        EXPECT_TRUE(clean) << "a freed buffer held the answer, decoding " << body.substr(0, 60);
    }
}

// The answer is decoded apart from the JSON library: the same texts, the
// same refusals at the same places.
TEST(WireSecrets, AnswersDecodeAsJsonStrings) {
    const struct {
        const char* body;
        const char* answer;
    } read[] = {
        {R"({"type":"AuthResponse","answer":"a\"b\\c\/d\b\f\n\r\t"})", "a\"b\\c/d\b\f\n\r\t"},
        {R"({"type":"AuthResponse","answer":"\ud83d\ude00 \u00E9\u0041"})", "\xf0\x9f\x98\x80 \xc3\xa9" "A"},
        {R"({"type":"AuthResponse", "answer" : "x" })", "x"},
        {R"({"type":"AuthResponse","answ\u0065r":"y"})", "y"},
        {R"({"type":"AuthResponse","x":{"answer":"inner"},"answer":"outer"})", "outer"},
    };
    for (const auto& c : read) {
        auto decoded = ipc::decode_request(c.body);
        ASSERT_TRUE(decoded) << c.body << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, ipc::Request{ipc::AuthResponse{std::string(c.answer)}}) << c.body;
    }
    const struct {
        std::string body;
        const char* text;
    } refused[] = {
        {R"({"type":"AuthResponse","answer":"\ud800"})",
         "json: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 40"},
        {"{\"type\":\"AuthResponse\",\"answer\":\"\xc0\xaf\"}", "json: invalid UTF-8 in a string at line 1 column 34"},
        {R"({"type":"AuthResponse","answer":"\q"})", "json: invalid string: forbidden character after backslash "
                                                     "at line 1 column 35"},
        {R"({"type":"BeginAuth","answer":"x"})", "json: missing field `username` at line 1 column 33"},
    };
    for (const auto& c : refused) {
        auto decoded = ipc::decode_request(c.body);
        ASSERT_FALSE(decoded) << c.body;
        EXPECT_EQ(decoded.error().text(), c.text) << c.body;
    }
}

}  // namespace
