// The greeter protocol's codec under Google Benchmark: encoding and
// decoding of every message, a frame at the 1 MiB limit written and read
// through a real socket pair, and the rejection of malformed input.
#include <sentrel/ipc/wire.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdlib>
#include <string>
#include <utility>

namespace ipc = sentrel::ipc;
namespace asio = boost::asio;

namespace {

// Maps a benchmark argument to a sample request in the order of request_names. Values 0 to 4 give
// distinct messages, and any other value, 5 included, gives Suspend, so DenseRange(0, 5) covers
// all six.
ipc::Request request_sample(int i) {
    switch (i) {
    case 0: return ipc::BeginAuth{"alice"};
    case 1: return ipc::AuthResponse{std::string("correct horse battery staple")};
    case 2: return ipc::Cancel{};
    case 3: return ipc::PowerOff{};
    case 4: return ipc::Reboot{};
    default: return ipc::Suspend{};
    }
}

// The same mapping for responses, matched with response_names. A value of 4 or above gives Error.
ipc::Response response_sample(int i) {
    switch (i) {
    case 0: return ipc::AuthChallenge{"Password: ", true};
    case 1: return ipc::AuthAccepted{};
    case 2: return ipc::AuthRejected{"Authentication failure"};
    case 3: return ipc::SessionReady{8};
    default: return ipc::Error{"authentication already in progress"};
    }
}

constexpr const char* request_names[] = {"BeginAuth", "AuthResponse", "Cancel", "PowerOff", "Reboot", "Suspend"};
constexpr const char* response_names[] = {"AuthChallenge", "AuthAccepted", "AuthRejected", "SessionReady", "Error"};

void encode_request(benchmark::State& state) {
    // The message is built once, outside the timed loop, so only encode is measured. The name
    // table is indexed with range(0), which the DenseRange registration keeps within bounds.
    const auto message = request_sample(static_cast<int>(state.range(0)));
    state.SetLabel(request_names[state.range(0)]);
    for (auto _ : state) benchmark::DoNotOptimize(ipc::encode(message));
}

void decode_request(benchmark::State& state) {
    // The body is encoded once before the loop, so each iteration times decode_request alone on
    // the same bytes.
    const auto body = ipc::encode(request_sample(static_cast<int>(state.range(0))));
    state.SetLabel(request_names[state.range(0)]);
    for (auto _ : state) {
        auto decoded = ipc::decode_request(body);
        // A sample that no longer decodes marks the run as failed instead of silently timing the
        // error path.
        if (!decoded) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(decoded);
    }
}

void encode_response(benchmark::State& state) {
    const auto message = response_sample(static_cast<int>(state.range(0)));
    state.SetLabel(response_names[state.range(0)]);
    for (auto _ : state) benchmark::DoNotOptimize(ipc::encode(message));
}

void decode_response(benchmark::State& state) {
    const auto body = ipc::encode(response_sample(static_cast<int>(state.range(0))));
    state.SetLabel(response_names[state.range(0)]);
    for (auto _ : state) {
        auto decoded = ipc::decode_response(body);
        if (!decoded) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(decoded);
    }
}

// An AuthResponse whose body is exactly MAX_FRAME_LEN bytes.
ipc::Request largest_request() {
    // The encoding of an empty answer is the fixed overhead. Each added 'x' adds exactly one byte
    // because it needs no escaping, so an overhead of N bytes gives an answer of MAX_FRAME_LEN − N
    // letters.
    const std::size_t overhead = ipc::encode(ipc::AuthResponse{std::string()}).size();
    return ipc::AuthResponse{std::string(ipc::MAX_FRAME_LEN - overhead, 'x')};
}

void encode_1mib(benchmark::State& state) {
    const auto message = largest_request();
    for (auto _ : state) benchmark::DoNotOptimize(ipc::encode(message));
    // Counting MAX_FRAME_LEN bytes per iteration makes the report show throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * ipc::MAX_FRAME_LEN);
}

void decode_1mib(benchmark::State& state) {
    const auto body = ipc::encode(largest_request());
    // Stops before any timing if the sizing in largest_request no longer holds, since the
    // throughput figure assumes a full frame.
    if (body.size() != ipc::MAX_FRAME_LEN) std::abort();
    for (auto _ : state) {
        auto decoded = ipc::decode_request(body);
        if (!decoded) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * ipc::MAX_FRAME_LEN);
}

// write_message and read_message through a connected socket pair on one
// io_context: the whole frame path a connection takes, syscalls included.
void frame_round_trip(benchmark::State& state, ipc::Request message) {
    // Both ends of the pair share one io_context driven by this thread.
    asio::io_context io;
    asio::local::stream_protocol::socket writer(io), reader(io);
    asio::local::connect_pair(writer, reader);
    // Gathers the outcome of every iteration; a single failed write or read is reported once,
    // after the loop.
    bool ok = true;
    for (auto _ : state) {
        // The coroutines are created anew each iteration and capture message, the sockets and ok
        // by reference, all of which outlive io.run().
        auto write_task = [&]() -> asio::awaitable<void> {
            auto written = co_await ipc::write_message(writer, message);
            ok &= static_cast<bool>(written);
        };
        auto read_task = [&]() -> asio::awaitable<void> {
            auto read = co_await ipc::read_message<ipc::Request>(reader);
            ok &= static_cast<bool>(read);
        };
        // Writer and reader interleave on one thread: when a frame does not fit in the socket
        // buffer, the write suspends until the read drains it.
        asio::co_spawn(io, write_task, asio::detached);
        asio::co_spawn(io, read_task, asio::detached);
        // run() leaves the context stopped once it has no work, so restart() is needed before each
        // later run; run() returns when both coroutines have finished.
        io.restart();
        io.run();
    }
    if (!ok) state.SkipWithError("frame round trip failed");
}

void frame_small(benchmark::State& state) { frame_round_trip(state, ipc::BeginAuth{"alice"}); }

void frame_1mib(benchmark::State& state) {
    frame_round_trip(state, largest_request());
    // Counts MAX_FRAME_LEN bytes per round trip for the throughput figure.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * ipc::MAX_FRAME_LEN);
}

// Malformed bodies a hostile peer may send; each must be refused.
const std::pair<const char*, std::string> malformed[] = {
    {"empty", ""},
    {"not JSON", "{\"type\":\"BeginAuth\",\"username\":"},
    {"unknown variant", R"({"type":"Login","username":"alice"})"},
    {"missing field", R"({"type":"BeginAuth"})"},
    {"wrong type", R"({"type":"BeginAuth","username":42})"},
    {"trailing", R"({"type":"Cancel"}{"type":"Cancel"})"},
    {"invalid UTF-8", "{\"type\":\"BeginAuth\",\"username\":\"\xc3\x28\"}"},
    {"nested 10000", std::string(10000, '[') + std::string(10000, ']')},
};

void reject_malformed(benchmark::State& state) {
    // DenseRange walks the whole table; the label names the case in the report.
    const auto& [name, body] = malformed[state.range(0)];
    state.SetLabel(name);
    for (auto _ : state) {
        auto decoded = ipc::decode_request(body);
        // Any accepted body fails the run.
        if (decoded) state.SkipWithError("malformed body accepted");
        benchmark::DoNotOptimize(decoded);
    }
}

// A length over the limit is refused from the header alone.
void reject_oversized_length(benchmark::State& state) {
    asio::io_context io;
    asio::local::stream_protocol::socket writer(io), reader(io);
    asio::local::connect_pair(writer, reader);
    // The four bytes are least significant first and encode one more than 1 MiB.
    const unsigned char header[4] = {0x01, 0x00, 0x10, 0x00};  // 1048577
    bool ok = true;
    for (auto _ : state) {
        // Only the header is written, blocking, before the reader starts; no body ever follows, so
        // the reader must decide from the length alone.
        asio::write(writer, asio::buffer(header));
        auto read_task = [&]() -> asio::awaitable<void> {
            auto read = co_await ipc::read_message<ipc::Request>(reader);
            // Passes only if the read fails with FrameTooLarge; an error of any other kind also
            // counts as a failure.
            ok &= !read && read.error().kind == ipc::WireError::Kind::FrameTooLarge;
        };
        asio::co_spawn(io, read_task, asio::detached);
        io.restart();
        io.run();
    }
    if (!ok) state.SkipWithError("oversized length accepted");
}

}  // namespace

// The ranges match the sample tables: six requests and five responses.
BENCHMARK(encode_request)->DenseRange(0, 5);
BENCHMARK(decode_request)->DenseRange(0, 5);
BENCHMARK(encode_response)->DenseRange(0, 4);
BENCHMARK(decode_response)->DenseRange(0, 4);
BENCHMARK(encode_1mib)->Unit(benchmark::kMicrosecond);
BENCHMARK(decode_1mib)->Unit(benchmark::kMicrosecond);
BENCHMARK(frame_small)->Unit(benchmark::kMicrosecond);
BENCHMARK(frame_1mib)->Unit(benchmark::kMicrosecond);
// The range is computed from the table size, so new malformed cases are picked up without changing
// this line.
BENCHMARK(reject_malformed)->DenseRange(0, static_cast<int>(std::size(malformed)) - 1);
BENCHMARK(reject_oversized_length)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
