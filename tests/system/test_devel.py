"""The protocol library as a greeter author gets it: installed with DESTDIR
into a staging root, a tiny greeter outside the source tree is built against
it once through pkg-config and once through find_package(SentrelIpc), with
no flags of its own, and logs a user in with a password against the daemon;
so does the example greeter on a GLib main loop."""

import glob
import os
import shutil
import subprocess
import textwrap

import pytest

from sandbox.pam import UNIX, with_elogind
from test_install import staged  # noqa: F401
from test_painting import ready, session_pid  # noqa: F401
from test_spawn import session_log_cleanup  # noqa: F401

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Only the blocking interface: no event loop, no Boost, one file.
GREETER = textwrap.dedent(r"""
    #include <sentrel/ipc/socket.hpp>

    #include <unistd.h>

    #include <cstdio>
    #include <string>
    #include <variant>

    namespace ipc = sentrel::ipc;

    int main(int argc, char** argv) {
        if (argc != 4) return 2;
        auto fd = ipc::connect_socket(argv[1]);
        if (!fd) { std::printf("connect: %s\n", fd.error().text().c_str()); return 1; }
        if (auto sent = ipc::write_request(*fd, ipc::BeginAuth{argv[2]}); !sent) return 1;
        for (;;) {
            auto response = ipc::read_response(*fd);
            if (!response) { std::printf("read: %s\n", response.error().text().c_str()); return 1; }
            if (auto* challenge = std::get_if<ipc::AuthChallenge>(&*response)) {
                std::printf("challenge %s%s\n", challenge->prompt.c_str(), challenge->secret ? " secret" : "");
                if (auto sent = ipc::write_request(*fd, ipc::AuthResponse{std::string(argv[3])}); !sent) return 1;
            } else if (std::holds_alternative<ipc::AuthAccepted>(*response)) {
                std::printf("accepted\n");
            } else if (auto* ready = std::get_if<ipc::SessionReady>(&*response)) {
                std::printf("session on VT %u\n", ready->vt);
                ::close(*fd);
                return 0;
            } else {
                std::printf("refused: %s\n", ipc::encode(*response).c_str());
                return 1;
            }
        }
    }
""")

CMAKELISTS = textwrap.dedent("""
    cmake_minimum_required(VERSION 3.25)
    project(tiny-greeter LANGUAGES CXX)
    find_package(SentrelIpc REQUIRED CONFIG)
    add_executable(tiny-greeter greeter.cpp)
    target_link_libraries(tiny-greeter PRIVATE SentrelIpc::sentrel-ipc)
""")


def run(cmd, **kw):
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL, **kw)
    assert out.returncode == 0, f"{cmd}:\n{out.stdout}{out.stderr}"
    return out


def sanitizer_flags(build):
    """An instrumented build installs an instrumented library: a program that
    links it needs the same runtimes."""
    with open(os.path.join(build.root, "CMakeCache.txt")) as f:
        sanitized = "SENTREL_SANITIZE:BOOL=ON" in f.read()
    return ["-fsanitize=address,undefined"] if sanitized else []


def build_greeter(staged, way, where, extra_flags):  # noqa: F811
    """The tiny greeter built in `where` against the staged library only."""
    with open(os.path.join(where, "greeter.cpp"), "w") as f:
        f.write(GREETER)
    program = os.path.join(where, "tiny-greeter")
    if way in ("pkg-config", "glib"):
        pcs = glob.glob(os.path.join(staged, "usr/lib/**/pkgconfig/sentrel-ipc.pc"), recursive=True)
        assert len(pcs) == 1, pcs
        # PKG_CONFIG_LIBDIR in place of the system's directories: only the
        # staged file can answer (glib's comes from the system).
        env = {**os.environ, "PKG_CONFIG_LIBDIR": os.path.dirname(pcs[0])}
        modules = ["sentrel-ipc"]
        if way == "glib":
            shutil.copy(os.path.join(ROOT, "examples/glib-greeter.cpp"), os.path.join(where, "greeter.cpp"))
            env = {**os.environ, "PKG_CONFIG_PATH": os.path.dirname(pcs[0])}
            modules.append("glib-2.0")
        flags = run(["pkg-config", "--cflags", "--libs", *modules], env=env).stdout.split()
        assert any(f.startswith("-I" + staged) for f in flags), flags
        run(["g++", *extra_flags, "-o", program, os.path.join(where, "greeter.cpp"), *flags])
    else:
        with open(os.path.join(where, "CMakeLists.txt"), "w") as f:
            f.write(CMAKELISTS)
        out = os.path.join(where, "build")
        run(["cmake", "-S", where, "-B", out, f"-DCMAKE_PREFIX_PATH={staged}/usr",
             "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF", "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF",
             f"-DCMAKE_CXX_FLAGS={' '.join(extra_flags)}"])
        cache = open(os.path.join(out, "CMakeCache.txt")).read()
        assert f"SentrelIpc_DIR:PATH={staged}/usr/" in cache
        run(["cmake", "--build", out])
        os.rename(os.path.join(out, "tiny-greeter"), program)
    os.chmod(program, 0o755)
    return program


@pytest.mark.parametrize("way", ["pkg-config", "find_package", "glib"])
def test_tiny_greeter_built_against_the_installed_library_logs_a_user_in(staged, way, daemon, accounts, ready,  # noqa: F811
                                                                          shared_tmp, build):
    program = build_greeter(staged, way, str(shared_tmp), sanitizer_flags(build))
    alice = accounts.alice
    ready.set(byte=1, stay=60)
    d = daemon(pam={"sentrel-daemon": with_elogind(UNIX)}, config={"session": {"default_command": ready.path}},
               wait=True)
    greeter = accounts.greeter

    def as_greeter():
        os.setgid(greeter.gid)
        os.setgroups([greeter.gid])
        os.setuid(greeter.uid)

    out = subprocess.run([program, d.socket_path, alice.name, alice.password], capture_output=True, text=True,
                         timeout=60, preexec_fn=as_greeter, env={"PATH": "/usr/bin:/bin"})
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    assert lines[:2] == ["challenge Password: " + (" secret" if way != "glib" else ""), "accepted"], lines
    vt = int(lines[2].removeprefix("session on VT "))
    session_pid(d, vt)
