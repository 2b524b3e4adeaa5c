#!/usr/bin/python3
"""A desktop notification server (org.freedesktop.Notifications) for tests, written from the
Desktop Notifications Specification with python3-dbus. It owns the name on the bus whose
address is its first argument and keeps every Notify call it was given.

It takes commands on standard input, one a line, and answers each with one line of JSON:
  dump            -> {"calls": [...every Notify call...], "open": [ids shown now], "closed": [ids]}
  click ID        -> emits ActionInvoked(ID, "default") as the server
  forge ID        -> emits ActionInvoked(ID, "default") from another connection, as a program
                     that is not the server could
  close ID        -> closes ID as the user would (NotificationClosed with reason 2)
  quit
It prints {"ready": true, "owner": ":1.N"} once it owns the name."""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.calls = []
        self.open = set()
        self.closed = []
        self.next_id = 1

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        if replaces_id and replaces_id in self.open:
            nid = int(replaces_id)
        else:
            nid = self.next_id
            self.next_id += 1
        self.open.add(nid)
        self.calls.append({
            "id": nid,
            "app_name": str(app_name),
            "replaces_id": int(replaces_id),
            "app_icon": str(app_icon),
            "summary": str(summary),
            "body": str(body),
            "actions": [str(a) for a in actions],
            "hints": {str(k): (int(v) if isinstance(v, (dbus.Byte, dbus.Int32, dbus.UInt32)) else
                               bool(v) if isinstance(v, dbus.Boolean) else str(v)) for k, v in hints.items()},
            "expire_timeout": int(expire_timeout),
        })
        return nid

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.closed.append(int(nid))
        if nid in self.open:
            self.open.discard(int(nid))
            self.NotificationClosed(nid, 3)

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body", "body-markup"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["peer", "tests", "1", "1.2"]

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, action_key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


class Forger(dbus.service.Object):
    """Another connection on the same bus, sending the server's signal under its own name."""

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, action_key):
        pass


def main():
    address = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
    server = Server(bus)
    other = dbus.bus.BusConnection(address)
    forger = Forger(other, PATH)
    loop = GLib.MainLoop()

    def on_line(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if not words:
            return True
        cmd = words[0]
        if cmd == "dump":
            out({"calls": server.calls, "open": sorted(server.open), "closed": server.closed})
        elif cmd == "click":
            server.ActionInvoked(dbus.UInt32(int(words[1])), "default")
            bus.flush()
            out({"clicked": int(words[1])})
        elif cmd == "forge":
            forger.ActionInvoked(dbus.UInt32(int(words[1])), "default")
            other.flush()
            out({"forged": int(words[1])})
        elif cmd == "close":
            nid = int(words[1])
            server.open.discard(nid)
            server.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(2))
            bus.flush()
            out({"closed": nid})
        elif cmd == "quit":
            loop.quit()
            return False
        else:
            out({"error": "unknown command " + cmd})
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
    out({"ready": True, "owner": bus.get_unique_name(), "name": name.get_name()})
    loop.run()


if __name__ == "__main__":
    main()
