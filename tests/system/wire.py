"""The greeter protocol as the tests speak it: frames of a u32 little-endian
length followed by that many bytes of JSON.

`Client` is a blocking client with a deadline on every read, so a daemon that
stops answering fails the test instead of hanging it.
"""

import json
import os
import select
import socket
import struct
import subprocess
import sys
import time

MAX_FRAME_LEN = 1048576


class WireTimeout(AssertionError):
    """Nothing (or not enough) arrived before the deadline."""


class PeerClosed(AssertionError):
    """The peer closed the stream while a frame was expected."""


def encode(message):
    """One frame: compact JSON, as the daemon's own writer produces it."""
    body = json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return frame(body)


def frame(body):
    """A frame around raw body bytes (which need not be JSON)."""
    return struct.pack("<I", len(body)) + body


def decode_body(body):
    return json.loads(body.decode("utf-8"))


class Client:
    def __init__(self, path=None, sock=None, timeout=10.0):
        if sock is None:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(timeout)
            try:
                sock.connect(path)
            except BaseException:
                sock.close()
                raise
        self.sock = sock
        self.path = path
        self._buf = b""

    # -- writing ---------------------------------------------------------
    def send(self, message):
        self.send_raw(encode(message))

    def send_raw(self, data):
        self.sock.sendall(data)

    # -- reading ---------------------------------------------------------
    def _fill(self, n, deadline):
        """Read until at least n bytes are buffered. Returns False on EOF."""
        while len(self._buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise WireTimeout(f"timed out waiting for {n - len(self._buf)} more bytes")
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return False
            self._buf += chunk
        return True

    def recv_frame(self, timeout=10.0):
        """The body bytes of the next frame."""
        deadline = time.monotonic() + timeout
        if not self._fill(4, deadline):
            raise PeerClosed(f"stream closed before a frame header ({len(self._buf)} bytes buffered)")
        (length,) = struct.unpack("<I", self._buf[:4])
        if length > MAX_FRAME_LEN:
            raise AssertionError(f"peer sent a frame of {length} bytes")
        if not self._fill(4 + length, deadline):
            raise PeerClosed("stream closed inside a frame")
        body, self._buf = self._buf[4:4 + length], self._buf[4 + length:]
        return body

    def recv(self, timeout=10.0):
        """The next message, decoded."""
        return decode_body(self.recv_frame(timeout))

    def recv_eof(self, timeout=10.0):
        """True when the peer closed the stream with nothing more to read.

        Raises if a frame (or stray bytes) arrives first, or on timeout.
        """
        deadline = time.monotonic() + timeout
        if self._fill(len(self._buf) + 1, deadline):
            raise AssertionError(f"expected end of stream, got bytes {self._buf[:64]!r}")
        if self._buf:
            raise AssertionError(f"expected end of stream, got bytes {self._buf[:64]!r}")
        return True

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def fileno(self):
        return self.sock.fileno()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# The child connects as the other user (the kernel records the credentials of
# the connecting process, which is what SO_PEERCRED reports) and hands the
# connected socket back over a socketpair.
_CONNECT_AS = r"""
import socket, sys
back = socket.socket(fileno=int(sys.argv[2]))
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
try:
    s.connect(sys.argv[1])
except OSError as e:
    socket.send_fds(back, [("E%d %s" % (e.errno or 0, e.strerror)).encode()], [])
    sys.exit(0)
socket.send_fds(back, [b"K"], [s.fileno()])
"""


def connect_as(path, uid, gid, groups=(), timeout=10.0):
    """A Client whose connection was made by a process running as uid/gid.

    Raises OSError with the child's errno when the connect itself failed (for
    example EACCES when the socket's mode keeps that user out).
    """
    here, there = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        proc = subprocess.Popen(
            ["/usr/bin/python3", "-c", _CONNECT_AS, path, str(there.fileno())],
            pass_fds=[there.fileno()], user=uid, group=gid, extra_groups=list(groups),
            cwd="/", stdin=subprocess.DEVNULL, env={"PATH": "/usr/bin:/bin"})
        there.close()
        here.settimeout(timeout)
        try:
            msg, fds, _, _ = socket.recv_fds(here, 256, 1)
        finally:
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if msg.startswith(b"E"):
            err, _, text = msg[1:].decode().partition(" ")
            raise OSError(int(err), text, path)
        if not fds:
            raise AssertionError(f"connect_as helper sent no descriptor (message {msg!r})")
        sock = socket.socket(fileno=fds[0])
        sock.settimeout(timeout)
        return Client(path, sock=sock)
    finally:
        here.close()
        if there.fileno() != -1:
            there.close()


if __name__ == "__main__":  # tiny manual client: wire.py SOCKET USER
    c = Client(sys.argv[1])
    c.send({"type": "BeginAuth", "username": sys.argv[2]})
    print(c.recv())
    os._exit(0)
