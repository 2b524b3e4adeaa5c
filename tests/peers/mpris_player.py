#!/usr/bin/python3
"""A music player on the session bus, as the MPRIS specification describes one: it owns
org.mpris.MediaPlayer2.<name>, serves /org/mpris/MediaPlayer2 with the Player interface's
PlaybackStatus and Metadata properties, and announces their changes with PropertiesChanged.

Usage: mpris_player.py NAME STATUS TITLE ARTIST
Prints "ready" once the name is owned; then reads commands from standard input, one a line:
  status Playing|Paused|Stopped    title TEXT    artist TEXT    quit
and answers each with "ok" after the signal has been sent."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PLAYER = "org.mpris.MediaPlayer2.Player"
PROPS = "org.freedesktop.DBus.Properties"


class Player(dbus.service.Object):
    def __init__(self, bus, status, title, artist):
        super().__init__(bus, "/org/mpris/MediaPlayer2")
        self.status = status
        self.title = title
        self.artist = artist

    def metadata(self):
        md = {"mpris:trackid": dbus.ObjectPath("/org/example/track/1"), "xesam:title": dbus.String(self.title)}
        if self.artist:
            md["xesam:artist"] = dbus.Array([dbus.String(self.artist)], signature="s")
        return dbus.Dictionary(md, signature="sv")

    def props(self):
        return {"PlaybackStatus": dbus.String(self.status), "Metadata": self.metadata()}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface != PLAYER or prop not in self.props():
            raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")
        return self.props()[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props() if interface == PLAYER else {}

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


def main():
    name, status, title, artist = sys.argv[1:5]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    player = Player(bus, status, title, artist)
    _owned = dbus.service.BusName("org.mpris.MediaPlayer2." + name, bus)
    loop = GLib.MainLoop()

    def on_line(source, _cond):
        line = sys.stdin.readline()
        if not line or line.strip() == "quit":
            loop.quit()
            return False
        cmd, _, arg = line.rstrip("\n").partition(" ")
        if cmd == "status":
            player.status = arg
            player.PropertiesChanged(PLAYER, {"PlaybackStatus": dbus.String(arg)}, [])
        elif cmd in ("title", "artist"):
            setattr(player, cmd, arg)
            player.PropertiesChanged(PLAYER, {"Metadata": player.metadata()}, [])
        bus.flush()
        print("ok", flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
