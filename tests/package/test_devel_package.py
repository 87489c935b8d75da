"""The built libsentrel-ipc-dev package as a greeter author gets it: unpacked
on its own, a greeter outside the tree is built with nothing but what
pkg-config or find_package(SentrelIpc) hand over (no flags of our own), and
the example greeter the package ships is built on a GLib main loop. Each
program is run: it talks to a stand-in daemon over a socketpair."""

import glob
import gzip
import os
import shutil
import subprocess
import textwrap

import pytest

# Uses the event-loop interface and checks what it reads: a program that
# builds but links wrongly fails.
GREETER = textwrap.dedent(r"""
    #include <sentrel/ipc/connection.hpp>
    #include <sentrel/ipc/socket.hpp>

    #include <sys/socket.h>
    #include <unistd.h>

    #include <cstdio>
    #include <variant>

    namespace ipc = sentrel::ipc;

    int main() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
        ipc::Connection greeter(fds[0]);
        if (!greeter.send(ipc::BeginAuth{"alice"}, std::chrono::seconds(5))) return 1;
        auto begin = ipc::read_request(fds[1]);
        if (!begin || ipc::describe(*begin) != "BeginAuth { username: \"alice\" }") return 1;
        if (!ipc::write_response(fds[1], ipc::Error{"authentication already in progress"})) return 1;
        ::close(fds[1]);
        auto busy = greeter.receive(std::chrono::seconds(5));
        if (!busy || !std::holds_alternative<ipc::Error>(*busy)) return 1;
        auto end = greeter.receive(std::chrono::seconds(5));
        if (end || end.error().kind != ipc::WireError::Kind::Closed) return 1;
        std::printf("the daemon's end: %s\n", end.error().text().c_str());
        return 0;
    }
""")

CMAKELISTS = textwrap.dedent("""
    cmake_minimum_required(VERSION 3.25)
    project(outside-greeter LANGUAGES CXX)
    find_package(SentrelIpc 0.1 REQUIRED CONFIG)
    add_executable(outside-greeter greeter.cpp)
    target_link_libraries(outside-greeter PRIVATE SentrelIpc::sentrel-ipc)
""")


def run(cmd, **kw):
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL, **kw)
    assert out.returncode == 0, f"{cmd}:\n{out.stdout}{out.stderr}"
    return out


@pytest.fixture(scope="module")
def unpacked(request, tmp_path_factory):
    found = glob.glob(os.path.join(request.config.getoption("--deb-dir"), "libsentrel-ipc-dev_*.deb"))
    if len(found) != 1:
        pytest.skip(f"no single libsentrel-ipc-dev .deb in {request.config.getoption('--deb-dir')}")
    root = str(tmp_path_factory.mktemp("dev-root"))
    run(["dpkg-deb", "-x", found[0], root])
    return root


def pkg_config(root, *modules):
    pcs = glob.glob(os.path.join(root, "usr/lib/*/pkgconfig/sentrel-ipc.pc"))
    assert len(pcs) == 1, pcs
    # The system's directories stay searched after the package's (for glib).
    env = {**os.environ, "PKG_CONFIG_PATH": os.path.dirname(pcs[0])}
    return run(["pkg-config", "--cflags", "--libs", *modules], env=env).stdout.split()


def test_a_greeter_built_with_pkg_config_alone(unpacked, tmp_path):
    flags = pkg_config(unpacked, "sentrel-ipc")
    assert any(f.startswith("-I" + unpacked) for f in flags), flags
    (tmp_path / "greeter.cpp").write_text(GREETER)
    program = str(tmp_path / "outside-greeter")
    run(["g++", "-o", program, str(tmp_path / "greeter.cpp"), *flags])
    assert run([program]).stdout == "the daemon's end: io: early eof\n"


def test_a_greeter_built_with_find_package(unpacked, tmp_path):
    (tmp_path / "greeter.cpp").write_text(GREETER)
    (tmp_path / "CMakeLists.txt").write_text(CMAKELISTS)
    build = str(tmp_path / "build")
    run(["cmake", "-S", str(tmp_path), "-B", build, f"-DCMAKE_PREFIX_PATH={unpacked}/usr",
         "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF", "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF"])
    assert f"SentrelIpc_DIR:PATH={unpacked}/usr/" in open(os.path.join(build, "CMakeCache.txt")).read()
    run(["cmake", "--build", build])
    assert run([os.path.join(build, "outside-greeter")]).stdout == "the daemon's end: io: early eof\n"


def test_the_shipped_manual_and_glib_example(unpacked, tmp_path):
    assert glob.glob(os.path.join(unpacked, "usr/share/man/man7/sentrel-ipc.7*"))
    examples = os.path.join(unpacked, "usr/share/doc/libsentrel-ipc-dev/examples")
    source = str(tmp_path / "glib-greeter.cpp")
    if os.path.exists(os.path.join(examples, "glib-greeter.cpp.gz")):
        with gzip.open(os.path.join(examples, "glib-greeter.cpp.gz")) as f, open(source, "wb") as out:
            out.write(f.read())
    else:
        shutil.copy(os.path.join(examples, "glib-greeter.cpp"), source)
    program = str(tmp_path / "glib-greeter")
    run(["g++", "-o", program, source, *pkg_config(unpacked, "sentrel-ipc", "glib-2.0")])
    # Without a daemon it says so and fails, having run.
    out = subprocess.run([program, str(tmp_path / "no.sock"), "alice", "pw"], capture_output=True, text=True,
                         timeout=30)
    assert out.returncode == 1
    assert out.stdout == "connect: io: No such file or directory (os error 2)\n"
