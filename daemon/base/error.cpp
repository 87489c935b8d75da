/*
 * Builds the text carried by Error values: it puts context in front of an error, renders OS error
 * numbers, quotes strings and lists for messages, and rejects strings with a NUL byte before they
 * go to C.
 */
#include "base/error.hpp"

#include <cstring>
#include <fmt/format.h>

Error Error::prefixed(std::string_view context) const& {
    Error copy = *this;
    // Copies, then hands the copy to the rvalue overload, so the insertion is written once; the
    // causes come along unchanged.
    return std::move(copy).prefixed(context);
}

Error Error::prefixed(std::string_view context) && {
    text.insert(0, context);
    return std::move(*this);
}

std::string os_error_text(int err) {
    char buf[256];
    // The GNU strerror_r may return a static string instead of filling buf.
    const char* desc = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", desc, err);
}

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted(items[i]);
    }
    out += ']';
    return out;
}

std::string optional_text(std::optional<std::uint32_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string nul_byte_text(std::string_view s) {
    // If there is no NUL, find returns npos and that number is printed; check_c_string calls this
    // only after finding one.
    return fmt::format("nul byte found in provided data at position: {}", s.find('\0'));
}

Status check_c_string(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return fail(nul_byte_text(s));
    return {};
}
