// The command line's option lookup: the first word equal to the option's
// name, followed by its value (whatever it looks like).
#pragma once

#include "base/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* default_socket_path = "/run/sentrel/ctrl.sock";
inline constexpr const char* default_pam_service = "sentrel-daemon";

// Nothing when the option is absent; an error "<name> requires a value"
// when it is the last word.
[[nodiscard]] inline Result<std::optional<std::string>> find_option(const std::vector<std::string>& words,
                                                                   std::string_view name) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] != name) continue;
        if (i + 1 == words.size()) return fail(std::string(name) + " requires a value");
        return std::optional<std::string>(words[i + 1]);
    }
    return std::optional<std::string>();
}

[[nodiscard]] inline Result<std::string> option_or(const std::vector<std::string>& words, std::string_view name,
                                                   std::string_view fallback) {
    auto found = find_option(words, name);
    if (!found) return std::unexpected(found.error());
    return found->value_or(std::string(fallback));
}
