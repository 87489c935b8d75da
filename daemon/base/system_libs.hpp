// libsystemd and libpam, opened when the daemon first needs them instead of
// by the loader at exec. With what they pull in (libgcrypt, liblzma,
// libzstd, liblz4, libcap, libgpg-error, libaudit, libcap-ng) they are nine
// shared objects, and loading and relocating them before main() took longer
// than everything the daemon does up to its listening socket.
//
// The functions the daemon calls keep their own names: they are defined in
// system_libs.cpp and forward to the library's. They are looked up in the
// process's global scope, so a preloaded interposer (pam_wrapper in the
// system tests) still comes first, as with ordinary linking.
#pragma once

#include "base/error.hpp"

// Opens both libraries and resolves every function the daemon uses; the
// first call does the work, later ones return its result. `run` calls it
// right after the socket listens and before the first fork, so that no
// child of the multi-threaded daemon ever enters the dynamic loader. Any
// other use loads them on the first call.
Status load_system_libraries();
