#!/usr/bin/python3
"""A notification server on a given D-Bus address for the toast tests.

Owns org.freedesktop.Notifications and records every call as one JSON line
in the record file: {"method": ..., and the call's arguments}. Writes the
ready file once its name is owned.

  fake_notification_service.py ADDRESS RECORD READY [--fail-notify]
                               [--hang-notify SECONDS] [--no-server-info]
"""
import argparse
import json
import time

import dbus
import dbus.bus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, options):
        super().__init__(bus, PATH)
        self.options = options
        self.next_id = 1

    def record(self, entry):
        with open(self.options.record, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry, ensure_ascii=False) + "\n")

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        self.record({"method": "GetServerInformation"})
        if self.options.no_server_info:
            raise dbus.exceptions.DBusException("no information", name="org.example.Failed")
        return ("fake-notifications", "tests", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self.record({"method": "Notify", "app_name": str(app_name), "replaces_id": int(replaces_id),
                     "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
                     "actions": [str(a) for a in actions], "hints": sorted(str(k) for k in hints.keys()),
                     "expire_timeout": int(expire_timeout)})
        if self.options.hang_notify:
            time.sleep(self.options.hang_notify)
        if self.options.fail_notify:
            raise dbus.exceptions.DBusException("refused", name="org.example.Refused")
        self.next_id += 1
        return dbus.UInt32(self.next_id - 1)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("record")
    parser.add_argument("ready")
    parser.add_argument("--fail-notify", action="store_true")
    parser.add_argument("--hang-notify", type=float, default=0)
    parser.add_argument("--no-server-info", action="store_true")
    options = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(options.address)
    name = dbus.service.BusName(NAME, bus=bus, do_not_queue=True)
    server = Server(bus, options)
    open(options.ready, "w").close()
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _: loop.quit())
    loop.run()
    del name, server


if __name__ == "__main__":
    main()
