// The daemon's only direct access to the kernel's virtual terminals. Each
// operation opens the device it needs, issues its requests and closes it.
#pragma once

#include "base/error.hpp"
#include "base/fd.hpp"

#include <cstdint>
#include <string>

// "/dev/tty" + n.
[[nodiscard]] std::string vt_device(std::uint32_t vt);

// Opens a console device read-write, O_NOCTTY, close-on-exec.
// Error: "open <path>: <os error>".
[[nodiscard]] Result<UniqueFd> tty_open(const std::string& path);

[[nodiscard]] Result<std::uint16_t> vt_active();
// The first VT nobody holds open, never one of 1 to 6 nor `reserved` (0:
// none). The greeter's VT counts as in use for the kernel only while its
// program holds it open, so a caller that must never land there names it.
[[nodiscard]] Result<std::int32_t> vt_find_free(std::uint32_t reserved = 0);
// Logs its two request failures at WARN; fails only when the device cannot be opened.
[[nodiscard]] Status vt_reset_text(std::uint32_t vt);
[[nodiscard]] Status vt_set_graphics(std::uint32_t vt);
[[nodiscard]] Status vt_activate(std::uint32_t vt);
[[nodiscard]] Status vt_wait_active(std::uint32_t vt);
