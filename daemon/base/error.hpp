// Errors as values: one line of text and an optional chain of causes.
// Context is added by the caller, in front ("read first message: " + text).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Error {
    std::string text;
    std::vector<std::string> causes;

    Error() = default;
    explicit Error(std::string t) : text(std::move(t)) {}
    Error(std::string t, std::vector<std::string> c) : text(std::move(t)), causes(std::move(c)) {}

    // The same error with `context` put in front of its text.
    [[nodiscard]] Error prefixed(std::string_view context) const&;
    [[nodiscard]] Error prefixed(std::string_view context) &&;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error(std::move(text)));
}

// The C library's description of `err` followed by " (os error N)".
[[nodiscard]] std::string os_error_text(int err);
[[nodiscard]] inline Error os_error(int err) { return Error(os_error_text(err)); }
// `context` + os_error_text(err), for wrappers that name their call.
[[nodiscard]] inline std::unexpected<Error> fail_os(std::string_view context, int err) {
    return std::unexpected(Error(std::string(context) + os_error_text(err)));
}

// A string in double quotes with backslash escapes: "a\"b".
[[nodiscard]] std::string quoted(std::string_view s);
// A list of strings rendered as ["a", "b"].
[[nodiscard]] std::string quoted_list(const std::vector<std::string>& items);
// Some(1000) / None.
[[nodiscard]] std::string optional_text(std::optional<std::uint32_t> value);

// The text of a string that cannot become a C string because of a NUL byte.
[[nodiscard]] std::string nul_byte_text(std::string_view s);
// Checks that `s` can be handed to C; the error text is nul_byte_text.
[[nodiscard]] Status check_c_string(std::string_view s);
