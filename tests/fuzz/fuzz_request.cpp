// Frames a greeter could send the daemon, read as Requests.
#include "frame_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return frame_fuzz::run<sentrel::ipc::Request>(data, size);
}
