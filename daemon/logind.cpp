// The logind client on sd-bus.
//
// sd-bus is not thread-safe, and the runtime runs one thread per CPU, so
// every touch of the bus object (queueing a call, processing, reading a
// reply) happens on one strand. The bus is driven from the Asio loop: after
// each wake-up and after each queued call, sd_bus_process runs until it has
// nothing left to do, and then the descriptor waits and the timer are armed
// for what sd_bus_get_events and sd_bus_get_timeout ask for. A call's
// continuation is always posted to its caller's executor, never run inside
// sd_bus_process, so a caller can never re-enter the bus from a callback.
#include "logind.hpp"

#include "base/socket_registry.hpp"
#include "vt.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <optional>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <variant>

namespace asio = boost::asio;

namespace {

constexpr const char* bus_name = "org.freedesktop.login1";
constexpr const char* manager_path = "/org/freedesktop/login1";
constexpr const char* manager_interface = "org.freedesktop.login1.Manager";
constexpr const char* seat_interface = "org.freedesktop.login1.Seat";

constexpr auto poll_interval = std::chrono::milliseconds(100);

// Where a method call goes. sd-bus has no proxy object of its own; the
// triple is all a proxy is.
struct Proxy {
    std::string destination;
    std::string path;
    std::string interface;
};

Result<Proxy> build_proxy(std::string path, const char* interface) {
    if (!sd_bus_object_path_is_valid(path.c_str()))
        return fail(fmt::format("build proxy for {}: invalid object path {}", interface, quoted(path)));
    return Proxy{bus_name, std::move(path), interface};
}

// One argument, of signature "s" or "u".
using Argument = std::variant<std::string, std::uint32_t>;

// What the caller gets back from a call: the reply's object path (empty
// when the reply has no body of interest), or the rendered failure.
struct CallOutcome {
    std::optional<std::string> error;  // "Name: message" or an os error text
    bool no_reply = false;             // org.freedesktop.DBus.Error.NoReply
    std::string path;
};

std::string bus_error_text(const sd_bus_error* e) {
    if (e == nullptr || e->name == nullptr) return "unknown D-Bus error";
    if (e->message == nullptr || *e->message == '\0') return e->name;
    return fmt::format("{}: {}", e->name, e->message);
}

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// The timer deadline sd-bus asks for, on the clock it uses (CLOCK_MONOTONIC,
// which is steady_clock's clock on Linux).
asio::steady_timer::time_point monotonic_usec_to_time_point(std::uint64_t usec) {
    return asio::steady_timer::time_point(
        std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::microseconds(usec)));
}

}  // namespace

struct LogindClient::Impl : std::enable_shared_from_this<LogindClient::Impl> {
    using Strand = asio::strand<asio::any_io_executor>;

    Impl(asio::any_io_executor ex, sd_bus* b)
        : strand(asio::make_strand(ex)),
          bus(b),
          descriptor(strand, sd_bus_get_fd(b)),
          registered(sd_bus_get_fd(b)),
          timer(strand) {}

    // The loop's waits hold the client only weakly, so the last user's
    // copy ends it: releasing the descriptor aborts its waits (sd-bus owns
    // and closes the descriptor itself), and closing the bus frees every
    // call still pending.
    ~Impl() {
        // Written out first: a fork must not wait on the bus for the gate.
        (void)sd_bus_flush(bus.get());
        auto held = socket_registry::hold();
        registered.reset();
        descriptor.release();
        bus.reset();
    }

    Strand strand;
    std::unique_ptr<sd_bus, BusUnref> bus;
    asio::posix::stream_descriptor descriptor;
    socket_registry::Registered registered;
    asio::steady_timer timer;
    std::optional<asio::steady_timer::time_point> timer_armed_for;
    bool read_armed = false;
    bool write_armed = false;
    bool dead = false;
    Proxy seat;

    // On the strand only.
    void pump() {
        if (dead) return;
        int r;
        while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
        }
        if (r < 0) {
            // The connection is gone; sd-bus has already failed every
            // pending call. Later calls fail when they are queued.
            dead = true;
            timer.cancel();
            descriptor.cancel();
            return;
        }
        arm();
    }

    void arm() {
        int events = sd_bus_get_events(bus.get());
        if (events < 0) events = POLLIN;
        std::weak_ptr<Impl> weak = weak_from_this();
        if ((events & POLLIN) && !read_armed) {
            read_armed = true;
            descriptor.async_wait(asio::posix::descriptor_base::wait_read, [weak](boost::system::error_code ec) {
                auto self = weak.lock();
                if (!self) return;
                self->read_armed = false;
                if (ec != asio::error::operation_aborted) self->pump();
            });
        }
        if ((events & POLLOUT) && !write_armed) {
            write_armed = true;
            descriptor.async_wait(asio::posix::descriptor_base::wait_write, [weak](boost::system::error_code ec) {
                auto self = weak.lock();
                if (!self) return;
                self->write_armed = false;
                if (ec != asio::error::operation_aborted) self->pump();
            });
        }
        std::uint64_t usec = UINT64_MAX;
        if (sd_bus_get_timeout(bus.get(), &usec) < 0) usec = UINT64_MAX;
        if (usec == UINT64_MAX) {
            if (timer_armed_for) {
                timer_armed_for.reset();
                timer.cancel();
            }
            return;
        }
        auto at = monotonic_usec_to_time_point(usec);
        if (timer_armed_for == at) return;
        timer_armed_for = at;
        timer.expires_at(at);  // cancels the wait for an older deadline
        timer.async_wait([weak](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!self || ec == asio::error::operation_aborted) return;
            self->timer_armed_for.reset();
            self->pump();
        });
    }

    // A queued call's handler lives on the heap, as sd-bus's userdata,
    // until the reply (or sd-bus's own timeout, or the loss of the
    // connection) arrives; the work guard keeps the caller's executor alive.
    // The slot's destroy callback frees it, so a call still pending when
    // the bus is closed does not outlive the bus.
    template <typename Handler>
    struct PendingCall {
        std::optional<Handler> handler;
        std::optional<asio::executor_work_guard<asio::associated_executor_t<Handler, Strand>>> work;
        bool want_path;

        PendingCall(Handler h, const Strand& fallback, bool path)
            : handler(std::move(h)),
              work(asio::make_work_guard(asio::get_associated_executor(*handler, fallback))),
              want_path(path) {}

        void complete(CallOutcome outcome) {
            if (!handler) return;
            auto ex = work->get_executor();
            asio::post(ex, [h = std::move(*handler), outcome = std::move(outcome)]() mutable {
                std::move(h)(std::move(outcome));
            });
            handler.reset();
            work.reset();
        }

        static void on_destroy(void* userdata) { delete static_cast<PendingCall*>(userdata); }

        static int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
            auto* call = static_cast<PendingCall*>(userdata);
            CallOutcome outcome;
            if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
                outcome.error = bus_error_text(e);
                outcome.no_reply = sd_bus_error_has_name(e, SD_BUS_ERROR_NO_REPLY);
            } else if (call->want_path) {
                const char* path = nullptr;
                int r = sd_bus_message_read(reply, "o", &path);
                // Anything after the path makes the body something else.
                if (r > 0 && sd_bus_message_at_end(reply, 1) <= 0) r = -EBADMSG;
                if (r <= 0 || path == nullptr)
                    outcome.error = "reply is not one object path: " + os_error_text(r < 0 ? -r : EBADMSG);
                else
                    outcome.path = path;
            }
            call->complete(std::move(outcome));
            return 0;
        }
    };

    // A method call with one argument, bounded by `timeout_usec` (0: the
    // sd-bus default of 25 s).
    template <typename Token>
    auto async_call(Proxy target, std::string member, Argument arg, bool want_path, std::uint64_t timeout_usec,
                    Token&& token) {
        auto init = [self = shared_from_this()](auto handler, Proxy target, std::string member, Argument arg,
                                                bool want_path, std::uint64_t timeout_usec) {
            using Call = PendingCall<decltype(handler)>;
            auto call = std::make_unique<Call>(std::move(handler), self->strand, want_path);
            asio::post(self->strand, [self, call = std::move(call), target = std::move(target),
                                      member = std::move(member), arg = std::move(arg), timeout_usec]() mutable {
                sd_bus_message* raw = nullptr;
                int r = sd_bus_message_new_method_call(self->bus.get(), &raw, target.destination.c_str(),
                                                       target.path.c_str(), target.interface.c_str(),
                                                       member.c_str());
                MessagePtr message(raw);
                if (r >= 0) {
                    if (auto* s = std::get_if<std::string>(&arg))
                        r = sd_bus_message_append(message.get(), "s", s->c_str());
                    else
                        r = sd_bus_message_append(message.get(), "u", std::get<std::uint32_t>(arg));
                }
                sd_bus_slot* slot = nullptr;
                if (r >= 0)
                    r = sd_bus_call_async(self->bus.get(), &slot, message.get(), &Call::on_reply, call.get(),
                                          timeout_usec);
                if (r < 0) {
                    CallOutcome outcome;
                    outcome.error = os_error_text(-r);
                    call->complete(std::move(outcome));
                    return;
                }
                // From here the slot owns the call; the bus owns the slot
                // until the reply has been handled or the bus is closed.
                sd_bus_slot_set_destroy_callback(slot, &Call::on_destroy);
                call.release();
                sd_bus_slot_set_floating(slot, 1);
                sd_bus_slot_unref(slot);
                self->pump();
            });
        };
        return asio::async_initiate<Token, void(CallOutcome)>(std::move(init), token, std::move(target),
                                                              std::move(member), std::move(arg), want_path,
                                                              timeout_usec);
    }

    asio::awaitable<CallOutcome> call(Proxy target, std::string member, Argument arg, bool want_path,
                                      std::uint64_t timeout_usec) {
        auto outcome = co_await async_call(std::move(target), std::move(member), std::move(arg), want_path,
                                           timeout_usec, asio::use_awaitable);
        co_return outcome;
    }
};

asio::awaitable<Result<LogindClient>> LogindClient::connect(asio::any_io_executor ex, std::string seat) {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    if (r < 0) co_return fail("connect to the system bus: " + os_error_text(-r));
    std::unique_ptr<sd_bus, BusUnref> bus(raw);

    auto manager = build_proxy(manager_path, manager_interface);
    if (!manager) co_return std::unexpected(manager.error());

    auto impl = std::make_shared<Impl>(ex, bus.release());
    {
        // Starts the authentication handshake on the loop.
        auto self = impl;
        asio::post(impl->strand, [self] { self->pump(); });
    }

    auto reply = co_await impl->call(*manager, "GetSeat", Argument(seat), true, 0);
    if (reply.error) co_return fail(fmt::format("GetSeat( {} ): {}", seat, *reply.error));

    auto seat_proxy = build_proxy(reply.path, seat_interface);
    if (!seat_proxy) co_return std::unexpected(seat_proxy.error());
    impl->seat = std::move(*seat_proxy);
    co_return LogindClient(std::move(impl));
}

asio::awaitable<Result<bool>> LogindClient::wait_for_session(pid_t pid, std::chrono::milliseconds timeout) const {
    auto manager = build_proxy(manager_path, manager_interface);
    if (!manager) co_return std::unexpected(manager.error());

    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer sleep(ex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // No bound of our own on one call: the deadline is checked between
        // attempts only, and sd-bus's default timeout keeps a call finite.
        auto reply = co_await impl_->call(*manager, "GetSessionByPID",
                                          Argument(static_cast<std::uint32_t>(pid)), true, 0);
        if (!reply.error) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        sleep.expires_after(poll_interval);
        co_await sleep.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<Result<bool>> LogindClient::switch_to(std::uint32_t vt, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Zero would mean sd-bus's default; an already spent budget still gets
    // a call, but one that cannot wait.
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    std::uint64_t timeout_usec = usec > 0 ? static_cast<std::uint64_t>(usec) : 1;

    auto reply = co_await impl_->call(impl_->seat, "SwitchTo", Argument(vt), false, timeout_usec);
    if (reply.error) {
        if (reply.no_reply && std::chrono::steady_clock::now() >= deadline)
            co_return fail(fmt::format("Seat.SwitchTo( {} ) did not return in {} s \u2014 the VT holder is not "
                                       "releasing it",
                                       vt, std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
        co_return fail(fmt::format("Seat.SwitchTo( {} ): {}", vt, *reply.error));
    }

    const bool confirmed = co_await confirm_foreground(vt, deadline, vt_active);
    co_return confirmed;
}

asio::awaitable<bool> confirm_foreground(std::uint32_t vt, std::chrono::steady_clock::time_point deadline,
                                         std::function<Result<std::uint16_t>()> foreground) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer sleep(ex);
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        auto active = foreground();
        if (active && *active == vt) co_return true;
        sleep.expires_after(poll_interval);
        co_await sleep.async_wait(asio::use_awaitable);
    }
}
