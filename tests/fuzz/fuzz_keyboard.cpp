// The keyboard-file parser on arbitrary bytes: never a crash, only the four
// XKB names, no empty value, no NUL byte in one, no name twice, configured
// entries untouched.
#include "config.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    EnvList env{{"XKB_DEFAULT_MODEL", "configured"}};
    add_keyboard_variables(env, text);
    if (env.empty() || env[0].first != "XKB_DEFAULT_MODEL" || env[0].second != "configured")
        std::abort();
    std::set<std::string> seen;
    for (const auto& [name, value] : env) {
        if (name != "XKB_DEFAULT_LAYOUT" && name != "XKB_DEFAULT_VARIANT" &&
            name != "XKB_DEFAULT_MODEL" && name != "XKB_DEFAULT_OPTIONS")
            std::abort();
        if (value.empty() || !seen.insert(name).second) std::abort();
        if (value.find('\n') != std::string::npos || value.find('\0') != std::string::npos) std::abort();
    }
    return 0;
}
