"""Drives one qemu guest: start and stop, a root shell on a serial port,
keys typed on the VGA console, a VT's text, screenshots and the journal.

The guest has two serial ports: ttyS0 is the kernel's and systemd's console
(its output only goes to a log file), ttyS1 runs the root shell the suite
talks to (vm-shell.service in the image). Both sockets keep a log file.
"""

import base64
import json
import os
import re
import signal
import socket
import struct
import subprocess
import time
import zlib
from pathlib import Path


class GuestError(Exception):
    pass


# US keyboard: the qcode and whether Shift is held, per character.
_SHIFTED = {
    '!': '1', '@': '2', '#': '3', '$': '4', '%': '5', '^': '6', '&': '7',
    '*': '8', '(': '9', ')': '0', '_': 'minus', '+': 'equal', ':': 'semicolon',
    '"': 'apostrophe', '<': 'comma', '>': 'dot', '?': 'slash', '~': 'grave_accent',
    '{': 'bracket_left', '}': 'bracket_right', '|': 'backslash',
}
_PLAIN = {
    ' ': 'spc', '\n': 'ret', '-': 'minus', '=': 'equal', ';': 'semicolon',
    "'": 'apostrophe', ',': 'comma', '.': 'dot', '/': 'slash', '`': 'grave_accent',
    '[': 'bracket_left', ']': 'bracket_right', '\\': 'backslash', '\t': 'tab',
}


def key_for(ch):
    """The qcodes QMP send-key presses together to type `ch`."""
    if ch.isascii() and (ch.islower() or ch.isdigit()):
        return [ch]
    if ch.isascii() and ch.isupper():
        return ['shift', ch.lower()]
    if ch in _PLAIN:
        return [_PLAIN[ch]]
    if ch in _SHIFTED:
        return ['shift', _SHIFTED[ch]]
    raise ValueError(f'no US key for {ch!r}')


def ppm_to_png(ppm: bytes) -> bytes:
    """A binary PPM (P6, 8 bits) as a PNG, with the standard library only."""
    parts = re.match(rb'P6\s+(\d+)\s+(\d+)\s+(\d+)\s', ppm)
    if not parts or int(parts.group(3)) != 255:
        raise GuestError('screendump: not an 8-bit P6 picture')
    width, height = int(parts.group(1)), int(parts.group(2))
    pixels = ppm[parts.end():]
    row = width * 3
    raw = b''.join(b'\0' + pixels[y * row:(y + 1) * row] for y in range(height))

    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data +
                struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))

    return (b'\x89PNG\r\n\x1a\n' +
            chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


class Guest:
    """One running qemu. Use as a context manager, or call stop()."""

    def __init__(self, workdir: Path, disk: Path, kernel: Path, initrd: Path, name='guest', vga='std'):
        self.workdir = Path(workdir)
        self.name = name
        # std: the bochs DRM driver (dumb buffers only); virtio: virtio-gpu,
        # which wlroots (cage) can drive in software.
        self.vga = vga
        self.disk, self.kernel, self.initrd = disk, kernel, initrd
        self.qmp_path = self.workdir / f'{name}.qmp'
        self.console_path = self.workdir / f'{name}.console'
        self.shell_path = self.workdir / f'{name}.shell'
        self.console_log = self.workdir / f'{name}-console.log'
        self.shell_log = self.workdir / f'{name}-shell.log'
        self.proc = None
        self.started = None
        self._qmp = None
        self._qmp_buf = b''
        self._shell = None
        self._shell_buf = b''
        self._serial = 0

    # -- life ---------------------------------------------------------------

    def start(self):
        self.workdir.mkdir(parents=True, exist_ok=True)
        for p in (self.qmp_path, self.console_path, self.shell_path):
            p.unlink(missing_ok=True)
        cmd = [
            'qemu-system-x86_64', '-accel', 'tcg', '-cpu', 'max', '-smp', '1', '-m', '1024',
            '-nodefaults', '-no-user-config', '-no-reboot',
            '-kernel', str(self.kernel), '-initrd', str(self.initrd),
            '-append', 'root=/dev/vda rw console=ttyS0 quiet',
            '-drive', f'file={self.disk},if=virtio,format=raw',
            '-vga', self.vga, '-display', 'none', '-net', 'none',
            '-qmp', f'unix:{self.qmp_path},server=on,wait=off',
            '-chardev', f'socket,id=console,path={self.console_path},server=on,wait=off,logfile={self.console_log}',
            '-serial', 'chardev:console',
            '-chardev', f'socket,id=shell,path={self.shell_path},server=on,wait=off,logfile={self.shell_log}',
            '-serial', 'chardev:shell',
        ]
        self.started = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                     stdout=open(self.workdir / f'{self.name}-qemu.log', 'wb'),
                                     stderr=subprocess.STDOUT)
        self._qmp = self._connect(self.qmp_path)
        self._qmp_read()  # greeting
        self.qmp('qmp_capabilities')
        self._shell = self._connect(self.shell_path)
        return self

    def _connect(self, path, limit=20):
        deadline = time.monotonic() + limit
        while True:
            if self.proc.poll() is not None:
                raise GuestError(f'qemu exited with {self.proc.returncode} before {path} appeared')
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(str(path))
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise GuestError(f'qemu socket {path} never appeared')
                time.sleep(0.05)

    def stop(self):
        """Ends qemu by its pid (the guest is not asked: a test that wants
        a clean shutdown does that itself)."""
        for s in (self._qmp, self._shell):
            if s:
                s.close()
        self._qmp = self._shell = None
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def wait_exit(self, limit):
        """Waits for qemu to end by itself (the guest powered off or
        rebooted, which -no-reboot turns into an exit); its status or None."""
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            return None

    # -- QMP ----------------------------------------------------------------

    def _qmp_read(self):
        while b'\n' not in self._qmp_buf:
            data = self._qmp.recv(65536)
            if not data:
                raise GuestError('QMP connection closed')
            self._qmp_buf += data
        line, self._qmp_buf = self._qmp_buf.split(b'\n', 1)
        return json.loads(line)

    def qmp(self, command, **arguments):
        msg = {'execute': command}
        if arguments:
            msg['arguments'] = arguments
        self._qmp.sendall(json.dumps(msg).encode() + b'\n')
        while True:
            reply = self._qmp_read()
            if 'event' in reply:
                continue
            if 'error' in reply:
                raise GuestError(f'QMP {command}: {reply["error"]}')
            return reply.get('return')

    def type(self, text, pause=0.03):
        """Types `text` on the VGA console's keyboard, one key at a time."""
        for ch in text:
            keys = [{'type': 'qcode', 'data': k} for k in key_for(ch)]
            self.qmp('send-key', keys=keys)
            time.sleep(pause)

    def screenshot(self, name):
        """Saves what the VGA console shows as <workdir>/<name>.png; the
        share of its pixels that are not black (0 for a blank screen)."""
        path = (self.workdir / f'{name}.png').resolve()
        ppm_path = path.with_suffix('.ppm')
        self.qmp('screendump', filename=str(ppm_path))
        ppm = ppm_path.read_bytes()
        ppm_path.unlink()
        path.write_bytes(ppm_to_png(ppm))
        pixels = ppm[re.match(rb'P6\s+\d+\s+\d+\s+\d+\s', ppm).end():]
        lit = sum(1 for i in range(0, len(pixels), 3) if pixels[i:i + 3] != b'\0\0\0')
        return lit / max(1, len(pixels) // 3)

    # -- the serial shell ---------------------------------------------------

    def run(self, command, timeout=60, check=True):
        """Runs `command` in the guest's root shell; (status, output).

        The output sits between two markers the shell prints, written so
        that the command's own text never contains them."""
        self._serial += 1
        tag = f'{os.getpid()}.{self._serial}'
        begin, end = f'\x1eB{tag}\x1e', f'\x1eE{tag}'
        line = (f"printf '\\036B%s\\036\\n' {tag}; ( {command}\n) </dev/null 2>&1; "
                f"printf '\\036E%s %d\\036\\n' {tag} $?\n")
        self._shell.sendall(line.encode())
        deadline = time.monotonic() + timeout
        pattern = re.compile(re.escape(end.encode()) + rb' (\d+)\x1e')
        while True:
            start = self._shell_buf.find(begin.encode())
            m = pattern.search(self._shell_buf, max(start, 0))
            if start >= 0 and m:
                out = self._shell_buf[start + len(begin):m.start()]
                self._shell_buf = self._shell_buf[m.end():]
                status = int(m.group(1))
                text = out.decode('utf-8', 'replace').replace('\r', '').strip('\n')
                if check and status != 0:
                    raise GuestError(f'guest command failed ({status}): {command}\n{text}')
                return status, text
            left = deadline - time.monotonic()
            if left <= 0:
                raise GuestError(f'guest command timed out after {timeout}s: {command}')
            self._shell.settimeout(left)
            try:
                data = self._shell.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise GuestError('the serial shell connection closed (qemu ended?)')
            self._shell_buf += data

    def sh(self, command, timeout=60):
        """The output of a command that must succeed."""
        return self.run(command, timeout=timeout)[1]

    def wait_shell(self, limit=300):
        """Waits for the root shell to answer; the guest's uptime then."""
        deadline = time.monotonic() + limit
        while True:
            try:
                return float(self.sh('cut -d" " -f1 /proc/uptime', timeout=5))
            except GuestError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise GuestError('the guest shell never answered; console log: ' +
                                     self.console_log.read_text(errors='replace')[-3000:])
                self._shell_buf = b''

    def wait_for(self, shell_test, limit=60, every=0.2):
        """Repeats a shell test in the guest until it succeeds; its output,
        or GuestError after `limit` seconds. The loop runs in the guest."""
        ticks = max(1, int(limit / every))
        status, out = self.run(
            f'i=0; until {shell_test}; do i=$((i+1)); [ $i -ge {ticks} ] && exit 99; sleep {every}; done',
            timeout=limit + 30, check=False)
        if status != 0:
            raise GuestError(f'not within {limit}s: {shell_test}\n{out}')
        return out

    # -- what the guest shows -----------------------------------------------

    def vt_text(self, vt):
        """The text of VT `vt`, one string per screen line (right blanks cut);
        no lines while the VT does not exist yet."""
        status, out = self.run(f'od -An -tu1 -N2 /dev/vcsa{vt} && base64 -w0 /dev/vcs{vt}', check=False)
        if status != 0:
            return []
        head, data = out.split('\n', 1)
        rows, cols = (int(x) for x in head.split())
        text = base64.b64decode(data.strip()).decode('latin-1')
        return [text[i * cols:(i + 1) * cols].rstrip() for i in range(rows)]

    def active_vt(self):
        return int(self.sh('cat /sys/class/tty/tty0/active').removeprefix('tty'))

    def kd_mode(self, vt):
        """KDGETMODE of VT `vt`: 'text' or 'graphics'."""
        out = self.sh(f"perl -MFcntl -e 'sysopen(my $t, \"/dev/tty{vt}\", O_RDONLY | O_NOCTTY) or die; "
                      f"my $m = pack(\"L\", 0); ioctl($t, 0x4B3B, $m) or die \"KDGETMODE: $!\"; "
                      f"print unpack(\"L\", $m)'")
        return {'0': 'text', '1': 'graphics'}.get(out, out)

    def journal(self, unit=None, since_cursor=None):
        args = '-b -o short-monotonic --no-pager -q'
        if unit:
            args += f' -u {unit}'
        return self.sh(f'journalctl {args}', timeout=120)

    def uptime(self):
        return float(self.sh('cut -d" " -f1 /proc/uptime'))
