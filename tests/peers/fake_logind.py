#!/usr/bin/python3
"""A login manager stand-in for tests, on a private D-Bus bus.

Owns org.freedesktop.login1 and answers org.freedesktop.login1.Manager.Inhibit(what, who, why,
mode) with the writing end of a fresh pipe, as the real manager hands out its lock: the lock is
held until every copy of that descriptor is closed, which the manager sees as end-of-file on the
reading end it keeps. Each step is reported on stdout, one line each, flushed:
    ready
    inhibit <id> <what> <who> <mode> <why>
    released <id> <what>
A lock kind it does not know answers org.freedesktop.DBus.Error.AccessDenied.

Usage: fake_logind.py <bus address>
"""
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")
        self.next_id = 1

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        if what not in ("sleep", "idle", "shutdown", "handle-lid-switch"):
            raise dbus.exceptions.DBusException("not allowed: " + what,
                                                name="org.freedesktop.DBus.Error.AccessDenied")
        lock_id = self.next_id
        self.next_id += 1
        r, w = os.pipe()
        say("inhibit %d %s %s %s %s" % (lock_id, what, who, mode, why))

        def on_end(fd, cond):
            try:
                data = os.read(fd, 64)
            except OSError:
                data = b""
            if data:
                return True
            say("released %d %s" % (lock_id, what))
            os.close(fd)
            return False

        GLib.io_add_watch(r, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_end)
        fd = dbus.types.UnixFd(w)  # dbus-python duplicates it
        os.close(w)
        return fd


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    manager = Manager(bus)
    say("ready")
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN, lambda *a: loop.quit())
    loop.run()
    del name, manager


if __name__ == "__main__":
    main()
