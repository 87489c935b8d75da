// The desktop-entry reader of installed sessions: any file text either
// parses into a session with a program to run, or is refused with a reason.
#include <sentrel/ipc/sessions.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = sentrel::ipc::parse_session_entry("fuzz", text);
    if (parsed) {
        if (!parsed->hidden && parsed->exec.empty()) std::abort();
        (void)parsed->current_desktop();
    } else if (parsed.error().empty()) {
        std::abort();
    }
    return 0;
}
