#!/usr/bin/python3
"""A desktop notification server (org.freedesktop.Notifications) for tests, written from the
Desktop Notifications Specification with python3-dbus. It owns the name on the bus whose
address is its first argument and keeps every Notify call it was given.

Started by the bus on demand instead (a .service file whose Exec line runs it with
"--control-dir DIR" and no address), it takes the bus from DBUS_STARTER_ADDRESS and listens
for the same commands on a Unix socket DIR/server-N.sock, N being the first number from 1 not
taken yet, so every start of the server has a socket of its own.

It takes commands on standard input (or on a connection to its socket), one a line, and
answers each with one line of JSON:
  dump            -> {"calls": [...every Notify call...], "open": [ids shown now], "closed": [ids]}
  click ID        -> emits ActionInvoked(ID, "default") as the server
  forge ID        -> emits ActionInvoked(ID, "default") from another connection, as a program
                     that is not the server could
  close ID        -> closes ID as the user would (NotificationClosed with reason 2)
  hold            -> answers the Notify calls that follow only on "answer" (each call is kept in
                     "dump" at once, and its id can be clicked before the caller has it)
  answer          -> answers the held Notify calls and stops holding
  owner           -> {"owner": ":1.N", "pid": PID}
  release         -> gives up the name and stays connected (its signals then come from a
                     connection that no longer owns it)
  quit            -> ends the server (answered before it ends)
On standard input it prints {"ready": true, "owner": ":1.N"} once it owns the name."""

import errno
import json
import os
import socket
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
        self.holding = False
        self.held = []

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, reply, error):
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
        if self.holding:
            self.held.append(lambda: reply(dbus.UInt32(nid)))
        else:
            reply(dbus.UInt32(nid))

    def answer_held(self):
        held, self.held, self.holding = self.held, [], False
        for answer in held:
            answer()
        return len(held)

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
    control_dir = None
    args = sys.argv[1:]
    if args[:1] == ["--control-dir"]:
        control_dir = args[1]
        address = os.environ["DBUS_STARTER_ADDRESS"]
    else:
        address = args[0]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    if control_dir is not None:
        # Nobody else ends a server the bus started: it ends with the bus.
        bus.set_exit_on_disconnect(True)
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
    server = Server(bus)
    other = dbus.bus.BusConnection(address)
    forger = Forger(other, PATH)
    loop = GLib.MainLoop()

    def answer(line):
        """The answer to one command line; None ends the server."""
        words = line.split()
        if not words:
            return {"error": "empty command"}
        cmd = words[0]
        if cmd == "dump":
            return {"calls": server.calls, "open": sorted(server.open), "closed": server.closed}
        if cmd == "click":
            server.ActionInvoked(dbus.UInt32(int(words[1])), "default")
            bus.flush()
            return {"clicked": int(words[1])}
        if cmd == "forge":
            forger.ActionInvoked(dbus.UInt32(int(words[1])), "default")
            other.flush()
            return {"forged": int(words[1])}
        if cmd == "close":
            nid = int(words[1])
            server.open.discard(nid)
            server.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(2))
            bus.flush()
            return {"closed": nid}
        if cmd == "hold":
            server.holding = True
            return {"holding": True}
        if cmd == "answer":
            answered = server.answer_held()
            bus.flush()
            return {"answered": answered}
        if cmd == "owner":
            return {"owner": bus.get_unique_name(), "pid": os.getpid()}
        if cmd == "release":
            bus.release_name(IFACE)
            return {"released": bus.get_unique_name()}
        if cmd == "quit":
            return None
        return {"error": "unknown command " + cmd}

    def on_line(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        if not line.split():
            return True
        reply = answer(line)
        if reply is None:
            loop.quit()
            return False
        out(reply)
        return True

    def serve(conn):
        reader = conn.makefile("r")

        def on_request(source, condition):
            line = reader.readline()
            if not line:
                conn.close()
                return False
            reply = answer(line)
            conn.sendall((json.dumps(reply if reply is not None else {"quit": True}) + "\n").encode())
            if reply is None:
                loop.quit()
                return False
            return True

        GLib.io_add_watch(conn.fileno(), GLib.IO_IN | GLib.IO_HUP, on_request)

    if control_dir is None:
        GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
        out({"ready": True, "owner": bus.get_unique_name(), "name": name.get_name()})
    else:
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        n = 1
        while True:
            try:
                listener.bind(os.path.join(control_dir, "server-%d.sock" % n))
                break
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise
                n += 1
        listener.listen(4)

        def on_connect(source, condition):
            conn, _ = listener.accept()
            serve(conn)
            return True

        GLib.io_add_watch(listener.fileno(), GLib.IO_IN, on_connect)
    loop.run()
    if control_dir is not None:
        # Ends at once: nothing is left to hand back to a bus that may be gone already.
        os._exit(0)


if __name__ == "__main__":
    main()
