/*
 * Defines, with C linkage and the libraries' own signatures, a forwarder for every libsystemd and
 * libpam function the daemon calls, so callers link against these definitions instead of the
 * libraries. Each forwarder calls loaded(), which runs load() once under std::call_once: open both
 * libraries, then resolve each listed name through dlsym in the global scope into the single
 * Functions table. The X-macro lists drive both the table's fields and the resolution, so a new
 * function needs an entry in a list plus a forwarder below. A load failure is kept in load_result
 * and returned to every later caller of load_system_libraries, while a forwarder that meets it
 * aborts.
 */
#include "base/system_libs.hpp"

#include <dlfcn.h>
#include <security/pam_appl.h>
#include <systemd/sd-bus.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// Every function of the two libraries the daemon (or a unit test) calls;
// this file defines a forwarder for each.
#define SENTREL_SD_BUS_FUNCTIONS(X)                                                                      \
    X(sd_bus_call_async)                                                                                 \
    X(sd_bus_error_has_name)                                                                             \
    X(sd_bus_flush)                                                                                      \
    X(sd_bus_flush_close_unref)                                                                          \
    X(sd_bus_get_events)                                                                                 \
    X(sd_bus_get_fd)                                                                                     \
    X(sd_bus_get_timeout)                                                                                \
    X(sd_bus_message_at_end)                                                                             \
    X(sd_bus_message_get_error)                                                                          \
    X(sd_bus_message_new_method_call)                                                                    \
    X(sd_bus_message_unref)                                                                              \
    X(sd_bus_object_path_is_valid)                                                                       \
    X(sd_bus_open_system)                                                                                \
    X(sd_bus_process)                                                                                    \
    X(sd_bus_slot_set_destroy_callback)                                                                  \
    X(sd_bus_slot_set_floating)                                                                          \
    X(sd_bus_slot_unref)

// The va_list forms the two variadic forwarders (append, read) call.
#define SENTREL_SD_BUS_VA_FUNCTIONS(X)                                                                   \
    X(sd_bus_message_appendv)                                                                            \
    X(sd_bus_message_readv)

// Every libpam function the daemon calls; each entry needs a matching forwarder below, or load()
// resolves a pointer nothing uses.
#define SENTREL_PAM_FUNCTIONS(X)                                                                         \
    X(pam_acct_mgmt)                                                                                     \
    X(pam_authenticate)                                                                                  \
    X(pam_close_session)                                                                                 \
    X(pam_end)                                                                                           \
    X(pam_get_item)                                                                                      \
    X(pam_getenvlist)                                                                                    \
    X(pam_open_session)                                                                                  \
    X(pam_putenv)                                                                                        \
    X(pam_set_item)                                                                                      \
    X(pam_setcred)                                                                                       \
    X(pam_start)

namespace {

// Versioned names, as the runtime loader knows the libraries; libsystemd is opened first, so a
// failure there is the one reported.
constexpr const char* systemd_library = "libsystemd.so.0";
constexpr const char* pam_library = "libpam.so.0";

// The resolved functions. Written once under the once flag, before any
// caller can use them, and only read afterwards.
struct Functions {
// Each field has the exact pointer type of the header's declaration, so a forwarder's call is
// checked against the library's real signature at compile time.
#define SENTREL_POINTER(name) decltype(&::name) name = nullptr;
    SENTREL_SD_BUS_FUNCTIONS(SENTREL_POINTER)
    SENTREL_SD_BUS_VA_FUNCTIONS(SENTREL_POINTER)
    SENTREL_PAM_FUNCTIONS(SENTREL_POINTER)
#undef SENTREL_POINTER
};

Functions functions;
std::once_flag load_once;
// Starts as a failure so that nothing reads a success that never happened; only the once lambda
// overwrites it.
Status load_result = fail("not loaded");

// The handle is not kept and never closed, so the library stays mapped for the process's life and
// its symbols stay visible to RTLD_DEFAULT lookups.
Status open_library(const char* name) {
    // RTLD_GLOBAL: the PAM modules libpam opens later find its symbols, as
    // they would with the daemon linked against it.
    if (::dlopen(name, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        // dlerror may return null, hence the fallback text.
        const char* why = ::dlerror();
        return fail(std::string("cannot load ") + name + ": " + (why ? why : "unknown error"));
    }
    return {};
}

// `own` is the forwarding function of this file, if it has one: finding it
// would mean the executable exports its forwarders, and calls would loop.
template <typename F>
Status resolve(F& slot, const char* name, F own, const char* library) {
    // RTLD_DEFAULT searches the global scope in load order, the executable and preloaded objects
    // before the libraries opened above.
    void* found = ::dlsym(RTLD_DEFAULT, name);
    // If the executable exports its forwarders, dlsym finds sd_bus_flush here before libsystemd's;
    // storing that would make the forwarder call itself forever, so it counts as missing.
    if (found == nullptr || (own != nullptr && found == reinterpret_cast<void*>(own)))
        return fail(std::string(library) + " has no " + name);
    slot = reinterpret_cast<F>(found);
    return {};
}

// Stops at the first failure, leaving the rest of the table null; callers never use it then, since
// load_result holds the error.
Status load() {
    if (auto opened = open_library(systemd_library); !opened) return opened;
    if (auto opened = open_library(pam_library); !opened) return opened;
// #name gives dlsym its string; &::name is this file's forwarder of that name, passed so resolve
// can reject a lookup that returns it.
#define SENTREL_RESOLVE(name, library)                                                                   \
    if (auto done = resolve(functions.name, #name, &::name, library); !done) return done;
#define SENTREL_RESOLVE_SD(name) SENTREL_RESOLVE(name, systemd_library)
// No forwarder in this file defines the va_list forms, and taking their address would need the
// library at link time, so `own` is a null pointer and the self-check is skipped.
#define SENTREL_RESOLVE_SD_VA(name)                                                                      \
    if (auto done = resolve(functions.name, #name, decltype(&::name){}, systemd_library); !done) return done;
#define SENTREL_RESOLVE_PAM(name) SENTREL_RESOLVE(name, pam_library)
    // Expanded in list order, so the error names the first function in the list that could not be
    // found.
    SENTREL_SD_BUS_FUNCTIONS(SENTREL_RESOLVE_SD)
    SENTREL_SD_BUS_VA_FUNCTIONS(SENTREL_RESOLVE_SD_VA)
    SENTREL_PAM_FUNCTIONS(SENTREL_RESOLVE_PAM)
#undef SENTREL_RESOLVE_PAM
#undef SENTREL_RESOLVE_SD_VA
#undef SENTREL_RESOLVE_SD
#undef SENTREL_RESOLVE
    return {};
}

// The functions, loaded on first use. A failure here has no error value to
// travel in (the callers have the libraries' own signatures); `run` and the
// subcommands load first and report it properly, so reaching this abort
// means a path that forgot to.
const Functions& loaded() {
    // Every forwarder call passes through call_once; after the first load this is a check of the
    // flag and a copy of the stored Status.
    if (auto status = load_system_libraries(); !status) {
        std::fprintf(stderr, "sentrel-daemon: %s\n", status.error().text.c_str());
        std::abort();
    }
    return functions;
}

}  // namespace

// Concurrent first callers wait until the one running load() finishes, then all see the same
// result.
Status load_system_libraries() {
    std::call_once(load_once, [] { load_result = load(); });
    return load_result;
}

// The forwarders, with the signatures of the libraries' headers.
extern "C" {

// Each forwarder passes its arguments unchanged and returns the library's result; the first call
// of any of them may open both libraries.
int sd_bus_open_system(sd_bus** bus) { return loaded().sd_bus_open_system(bus); }
int sd_bus_flush(sd_bus* bus) { return loaded().sd_bus_flush(bus); }
sd_bus* sd_bus_flush_close_unref(sd_bus* bus) { return loaded().sd_bus_flush_close_unref(bus); }
int sd_bus_get_fd(sd_bus* bus) { return loaded().sd_bus_get_fd(bus); }
int sd_bus_get_events(sd_bus* bus) { return loaded().sd_bus_get_events(bus); }
int sd_bus_get_timeout(sd_bus* bus, uint64_t* usec) { return loaded().sd_bus_get_timeout(bus, usec); }
int sd_bus_process(sd_bus* bus, sd_bus_message** r) { return loaded().sd_bus_process(bus, r); }
int sd_bus_call_async(sd_bus* bus, sd_bus_slot** slot, sd_bus_message* m, sd_bus_message_handler_t callback,
                      void* userdata, uint64_t usec) {
    return loaded().sd_bus_call_async(bus, slot, m, callback, userdata, usec);
}
int sd_bus_message_new_method_call(sd_bus* bus, sd_bus_message** m, const char* destination, const char* path,
                                   const char* interface, const char* member) {
    return loaded().sd_bus_message_new_method_call(bus, m, destination, path, interface, member);
}
// A variadic function cannot pass its own arguments on, so they are captured as a va_list and
// handed to the appendv form resolved above.
int sd_bus_message_append(sd_bus_message* m, const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    const int r = loaded().sd_bus_message_appendv(m, types, ap);
    va_end(ap);
    return r;
}
int sd_bus_message_read(sd_bus_message* m, const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    // The read form writes through the pointers carried in ap; r is sd-bus's result, negative
    // errno on failure.
    const int r = loaded().sd_bus_message_readv(m, types, ap);
    va_end(ap);
    return r;
}
int sd_bus_message_at_end(sd_bus_message* m, int complete) { return loaded().sd_bus_message_at_end(m, complete); }
const sd_bus_error* sd_bus_message_get_error(sd_bus_message* m) { return loaded().sd_bus_message_get_error(m); }
sd_bus_message* sd_bus_message_unref(sd_bus_message* m) { return loaded().sd_bus_message_unref(m); }
int sd_bus_error_has_name(const sd_bus_error* e, const char* name) { return loaded().sd_bus_error_has_name(e, name); }
int sd_bus_object_path_is_valid(const char* p) { return loaded().sd_bus_object_path_is_valid(p); }
sd_bus_slot* sd_bus_slot_unref(sd_bus_slot* slot) { return loaded().sd_bus_slot_unref(slot); }
int sd_bus_slot_set_floating(sd_bus_slot* slot, int b) { return loaded().sd_bus_slot_set_floating(slot, b); }
int sd_bus_slot_set_destroy_callback(sd_bus_slot* s, sd_bus_destroy_t callback) {
    return loaded().sd_bus_slot_set_destroy_callback(s, callback);
}

// Goes through loaded() like every forwarder, so a PAM dialogue started before
// load_system_libraries still opens both libraries, libsystemd included.
int pam_start(const char* service_name, const char* user, const struct pam_conv* pam_conversation,
              pam_handle_t** pamh) {
    return loaded().pam_start(service_name, user, pam_conversation, pamh);
}
int pam_end(pam_handle_t* pamh, int pam_status) { return loaded().pam_end(pamh, pam_status); }
int pam_set_item(pam_handle_t* pamh, int item_type, const void* item) {
    return loaded().pam_set_item(pamh, item_type, item);
}
int pam_get_item(const pam_handle_t* pamh, int item_type, const void** item) {
    return loaded().pam_get_item(pamh, item_type, item);
}
int pam_authenticate(pam_handle_t* pamh, int flags) { return loaded().pam_authenticate(pamh, flags); }
int pam_acct_mgmt(pam_handle_t* pamh, int flags) { return loaded().pam_acct_mgmt(pamh, flags); }
int pam_setcred(pam_handle_t* pamh, int flags) { return loaded().pam_setcred(pamh, flags); }
int pam_open_session(pam_handle_t* pamh, int flags) { return loaded().pam_open_session(pamh, flags); }
int pam_close_session(pam_handle_t* pamh, int flags) { return loaded().pam_close_session(pamh, flags); }
int pam_putenv(pam_handle_t* pamh, const char* name_value) { return loaded().pam_putenv(pamh, name_value); }
// The returned array and its strings are allocated by libpam and belong to the caller.
char** pam_getenvlist(pam_handle_t* pamh) { return loaded().pam_getenvlist(pamh); }

}  // extern "C"
