#!/usr/bin/python3
"""A fake logind on a private system bus, for the faults a real one will not
produce on demand.

It owns org.freedesktop.login1 and serves Manager.GetSeat,
Manager.GetSessionByPID and Seat.SwitchTo. Without fault flags SwitchTo
really switches the kernel VT (VT_ACTIVATE on /dev/tty0), as logind does.

Fault flags:
  --no-seat                  GetSeat answers NoSuchSeat
  --seat-reply-extra         GetSeat answers the seat's path and a string
  --switch-never-answers     SwitchTo never sends its reply
  --refuse-switch            SwitchTo answers with an error
  --switch-no-vt-change      SwitchTo answers but leaves the VT alone
  --session-fail-seconds N   GetSessionByPID fails with NoSessionForPID for
                             N s after the start, then answers a path
  --no-session               GetSessionByPID always fails

--log FILE records one JSON line per call: method, args, and the time on
the monotonic and on the real-time clock.
"""

import argparse
import fcntl
import json
import os
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

LOGIN1 = "org.freedesktop.login1"
MANAGER = "org.freedesktop.login1.Manager"
SEAT = "org.freedesktop.login1.Seat"
MANAGER_PATH = "/org/freedesktop/login1"
SEAT_PATH = "/org/freedesktop/login1/seat/seat0"

VT_ACTIVATE = 0x5606


class NoSuchSeat(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.login1.NoSuchSeat"


class NoSessionForPID(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.login1.NoSessionForPID"


class AccessDenied(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1) if path else None

    def record(self, method, *args):
        if self.file is None:
            return
        line = {"method": method, "args": list(args), "monotonic": time.monotonic(), "realtime": time.time()}
        self.file.write(json.dumps(line) + "\n")
        self.file.flush()


class Manager(dbus.service.Object):
    def __init__(self, bus, opts, recorder):
        super().__init__(bus, MANAGER_PATH)
        self.opts = opts
        self.recorder = recorder
        self.started = time.monotonic()

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def GetSeat(self, name):
        self.recorder.record("GetSeat", str(name))
        if self.opts.no_seat or name != "seat0":
            raise NoSuchSeat(f"No seat '{name}' known")
        return dbus.ObjectPath(SEAT_PATH)

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        self.recorder.record("GetSessionByPID", int(pid))
        failing = self.opts.no_session or time.monotonic() - self.started < self.opts.session_fail_seconds
        if failing:
            raise NoSessionForPID(f"PID {int(pid)} does not belong to any known session")
        return dbus.ObjectPath(f"/org/freedesktop/login1/session/_3{int(pid)}")


class ManagerWithLongSeatReply(Manager):
    """GetSeat's reply carries more than the one object path it should."""

    @dbus.service.method(MANAGER, in_signature="s", out_signature="os")
    def GetSeat(self, name):
        self.recorder.record("GetSeat", str(name))
        return (dbus.ObjectPath(SEAT_PATH), "and more")


class Seat(dbus.service.Object):
    def __init__(self, bus, opts, recorder):
        super().__init__(bus, SEAT_PATH)
        self.opts = opts
        self.recorder = recorder
        # Unanswered calls are kept so they are never collected (and never
        # answered) while the service runs.
        self.held = []

    @dbus.service.method(SEAT, in_signature="u", out_signature="", async_callbacks=("reply", "error"))
    def SwitchTo(self, vt, reply, error):
        vt = int(vt)
        self.recorder.record("SwitchTo", vt)
        if self.opts.switch_never_answers:
            self.held.append((reply, error))
            return
        if self.opts.refuse_switch:
            error(AccessDenied(f"Switching to VT {vt} refused"))
            return
        if not self.opts.switch_no_vt_change:
            try:
                fd = os.open("/dev/tty0", os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
                try:
                    fcntl.ioctl(fd, VT_ACTIVATE, vt)
                finally:
                    os.close(fd)
            except OSError as e:
                error(dbus.DBusException(f"VT_ACTIVATE {vt}: {e}", name="org.freedesktop.DBus.Error.Failed"))
                return
        reply()


def main():
    parser = argparse.ArgumentParser(description="fake logind")
    parser.add_argument("--address", required=True)
    parser.add_argument("--log")
    parser.add_argument("--no-seat", action="store_true")
    parser.add_argument("--seat-reply-extra", action="store_true")
    parser.add_argument("--switch-never-answers", action="store_true")
    parser.add_argument("--refuse-switch", action="store_true")
    parser.add_argument("--switch-no-vt-change", action="store_true")
    parser.add_argument("--session-fail-seconds", type=float, default=0.0)
    parser.add_argument("--no-session", action="store_true")
    opts = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(opts.address)
    recorder = Recorder(opts.log)
    manager = ManagerWithLongSeatReply if opts.seat_reply_extra else Manager
    objects = [manager(bus, opts, recorder), Seat(bus, opts, recorder)]
    name = dbus.service.BusName(LOGIN1, bus, do_not_queue=True)
    print(f"fake logind: owning {LOGIN1} on {opts.address}", file=sys.stderr, flush=True)

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del objects, name


if __name__ == "__main__":
    main()
