// The daemon's runtime record: the processes it started that outlive it.
//
// The greeter and the user sessions keep running when the daemon stops
// (the unit signals only the main process), so an instance started after a
// restart must know what an earlier one left: a greeter it has to end
// before it starts its own, and a session it has to wait for instead of
// pulling the display away from it. The record is a small root-only file in
// the run directory, replaced atomically on every change. A process is named
// by its pid and its start time, so a pid the kernel has since given to
// another process is never signalled or adopted, and the record carries the
// boot it was written in: start times count from the boot, so a record left
// in a persistent directory (a --socket outside /run) by an earlier boot
// names nothing of this one and is ignored whole.
//
// The record also keeps, for the rest of the boot, that autologin has run:
// a daemon started again after a crash at any moment after that point
// never logs the user in again without a password.
#pragma once

#include "base/fd.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

struct RecordedProcess {
    pid_t pid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot, /proc/PID/stat field 22
};

struct RecordContents {
    std::optional<RecordedProcess> greeter;  // the greeter's keeper
    std::optional<RecordedProcess> session;  // the user session's keeper
    std::uint32_t session_vt = 0;
    bool autologin_ran = false;  // in this boot
};

// This boot's id (/proc/sys/kernel/random/boot_id); empty when unreadable.
[[nodiscard]] std::string current_boot_id();

// "<run_dir>/daemon-state"
[[nodiscard]] std::string runtime_record_path(const std::string& run_dir);

// The start time of a live process; nothing when it is gone or a zombie.
[[nodiscard]] std::optional<std::uint64_t> process_start_time(pid_t pid);

// The record an earlier instance left at `path`. A record that is missing,
// not a regular file, not root's alone, not well formed or written in
// another boot than `boot_id` reads as empty.
[[nodiscard]] RecordContents read_runtime_record(const std::string& path,
                                                 const std::string& boot_id = current_boot_id());

// A pidfd of the process the record names, if that very process still runs
// as root: the pidfd is opened first, so it cannot refer to a later holder
// of the pid once the start time has been compared.
[[nodiscard]] std::optional<UniqueFd> open_recorded(const RecordedProcess& process);

// The writer. Every change rewrites the whole file.
class RuntimeRecord {
public:
    explicit RuntimeRecord(std::string path, std::string boot_id = current_boot_id())
        : path_(std::move(path)), boot_id_(std::move(boot_id)) {}

    void set_greeter(pid_t pid);
    void clear_greeter();
    void set_session(pid_t pid, std::uint32_t vt);
    void clear_session();
    // Kept until the boot ends, whatever else changes.
    void set_autologin_ran();

private:
    void write_locked();

    std::string path_;
    std::string boot_id_;
    std::mutex mutex_;
    RecordContents contents_;
};
