#!/usr/bin/python3
"""A desktop's tray and notification server on a D-Bus session bus, for tests.

    tray_host.py --messages FILE [--no-tray]

Serves org.freedesktop.Notifications, as a desktop's notification daemon
does, and writes each notification it is sent to FILE as one JSON line
{"app", "summary", "body", "timeout"}. On SIGUSR1 the person clicks the last
notification: its "default" action is invoked. Unless --no-tray, it also serves
org.kde.StatusNotifierWatcher with a registered host, so that a Qt program
finds a system tray and shows its icon (a StatusNotifierItem) there; with
--no-tray the desktop has no tray, only the notification daemon.
Writes "ready" to descriptor 3 once its names are owned; runs until ended.
"""

import argparse
import json
import os
import signal
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="caps" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


class Host:
    def __init__(self, messages):
        self.messages = messages
        self.items = []
        self.next_id = 1
        self.connection = None

    def watcher_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            self.items.append(service)
            connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (service,)))
        invocation.return_value(None)

    def watcher_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def notifications_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "Notify":
            app, _, _, summary, body, _, _, timeout = params.unpack()
            with open(self.messages, "a", encoding="utf-8") as out:
                out.write(json.dumps({"app": app, "summary": summary, "body": body, "timeout": timeout},
                                     ensure_ascii=False) + "\n")
            self.connection = connection
            invocation.return_value(GLib.Variant("(u)", (self.next_id,)))
            self.next_id += 1
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("tray_host", "tests", "1", "1.2")))
        else:
            invocation.return_value(None)


    def click_last(self):
        """A click on the last notification, as a daemon reports it."""
        if self.connection is not None and self.next_id > 1:
            self.connection.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                        "ActionInvoked", GLib.Variant("(us)", (self.next_id - 1, "default")))
            self.connection.flush_sync(None)
        return GLib.SOURCE_CONTINUE


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", required=True)
    parser.add_argument("--no-tray", action="store_true")
    args = parser.parse_args()

    host = Host(args.messages)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    objects = [(NOTIFICATIONS_XML, "/org/freedesktop/Notifications", host.notifications_call, None)]
    names = ["org.freedesktop.Notifications"]
    if not args.no_tray:
        objects.append((WATCHER_XML, "/StatusNotifierWatcher", host.watcher_call, host.watcher_property))
        names.append("org.kde.StatusNotifierWatcher")
    for xml, path, call, get in objects:
        interface = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        bus.register_object(path, interface, call, get, None)
    for name in names:
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "RequestName", GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                              Gio.DBusCallFlags.NONE, 10000, None)
        if reply.unpack()[0] != 1:
            print("tray_host: could not own %s" % name, file=sys.stderr)
            return 1
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, host.click_last)
    os.write(3, b"ready\n")
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
