"""A private D-Bus system bus in a temporary directory."""

import os
import subprocess
import tempfile

from . import proc

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


class SystemBus:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="sentrel-bus-")
        os.chmod(self.dir, 0o755)  # sessions and greeters of other users may talk to it
        self.socket = os.path.join(self.dir, "system_bus_socket")
        self.address = f"unix:path={self.socket}"
        self.env = {"DBUS_SYSTEM_BUS_ADDRESS": self.address}
        self.pid = None
        conf = os.path.join(self.dir, "system.conf")
        with open(conf, "w") as f:
            f.write(CONFIG.format(socket=self.socket))
        out = subprocess.run(["dbus-daemon", f"--config-file={conf}", "--fork", "--print-pid", "--print-address"],
                             capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL)
        if out.returncode != 0:
            raise RuntimeError(f"dbus-daemon failed ({out.returncode}): {out.stderr.strip()}")
        lines = out.stdout.split()
        # --print-address comes first, then --print-pid.
        self.pid = int(lines[-1])
        proc.wait_until(lambda: os.path.exists(self.socket), 10, "the bus socket")

    def stop(self):
        if self.pid is not None:
            proc.kill_pid(self.pid)
            self.pid = None
        subprocess.run(["rm", "-rf", self.dir], check=False)

    def name_has_owner(self, name):
        """True when name is owned on this bus (asked through the bus itself)."""
        out = subprocess.run(
            ["dbus-send", f"--bus={self.address}", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
            capture_output=True, text=True, timeout=5, stdin=subprocess.DEVNULL)
        return out.returncode == 0 and "boolean true" in out.stdout

    def call(self, dest, path, method, *args, timeout=5):
        """dbus-send --print-reply; returns (returncode, stdout+stderr)."""
        out = subprocess.run(
            ["dbus-send", f"--bus={self.address}", "--print-reply", f"--reply-timeout={int(timeout * 1000)}",
             f"--dest={dest}", path, method, *args],
            capture_output=True, text=True, timeout=timeout + 5, stdin=subprocess.DEVNULL)
        return out.returncode, out.stdout + out.stderr
