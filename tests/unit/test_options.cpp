/*
 * Tests option lookup over a word list. option_or returns the word after the first exact
 * occurrence of a name, or the default when the name is absent, and fails when the name is the
 * last word. find_option wraps an optional in a result: the outer result is success, and the inner
 * value is empty when the name is absent.
 */
#include "base/options.hpp"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

TEST(OptionLookup, FollowsTheOneRule) {
    struct Case {
        Words words;
        std::string expected;  // "!" + error text for a failure
    };
    const std::vector<Case> cases = {
        {{}, "/run/sentrel/ctrl.sock"},
        {{"--socket", "/a"}, "/a"},
        {{"x", "--socket", "/a", "y"}, "/a"},
        {{"--socket", "/a", "--socket", "/b"}, "/a"},       // a second occurrence is ignored
        {{"--socket", "--config"}, "--config"},            // the value may start with "--"
        {{"--config", "--socket"}, "!--socket requires a value"},
        {{"/a", "--socket"}, "!--socket requires a value"},
        {{"--SOCKET", "/a"}, "/run/sentrel/ctrl.sock"},    // names are exact
    };
    for (const auto& c : cases) {
        auto got = option_or(c.words, "--socket", default_socket_path);
        // A leading '!' marks an expected failure, and substr(1) strips it so the rest is compared
        // with the error text.
        if (c.expected.starts_with('!')) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().text, c.expected.substr(1));
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().text;
            EXPECT_EQ(*got, c.expected);
        }
    }
}

TEST(OptionLookup, AbsentOptionHasNoValue) {
    auto got = find_option({"--pam-service", "login"}, "--shell");
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
}

}  // namespace
