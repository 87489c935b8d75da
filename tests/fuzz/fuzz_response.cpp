// Frames the daemon could send a greeter, read as Responses.
#include "frame_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return frame_fuzz::run<sentrel::ipc::Response>(data, size);
}
