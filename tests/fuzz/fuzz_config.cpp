// The configuration loader on arbitrary bytes: it must return a Config or an
// error, never crash, and every error must stay one line.
#include "config.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = parse_config(text, "fuzz.toml");
    if (config) {
        // The resolved record keeps its invariants whatever the input.
        if (config->autologin.command && config->autologin.command->empty()) std::abort();
        for (const auto& path : config->autologin.condition_paths)
            if (path.empty()) std::abort();
        add_keyboard_variables(config->session.environment, text);
        add_seat_backend_environment(config->session.environment);
        if (config->session.environment.empty()) std::abort();
    } else if (config.error().text.find('\n') != std::string::npos) {
        std::abort();
    }
    return 0;
}
