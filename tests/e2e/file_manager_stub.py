#!/usr/bin/python3
"""A stand-in for the desktop's file manager on the session bus: it owns
org.freedesktop.FileManager1 and records every ShowItems call.

  file_manager_stub.py answer|silent CALLS READY

answer: each call is answered at once; silent: never answered, as a file
manager that hangs. Each call is appended to CALLS as one line:
"ShowItems <uri> <uri>… startup \"<startup id>\"". READY is created once the
name is owned. Runs until it is ended.
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
    <method name="ShowFolders">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
    <method name="ShowItemProperties">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>
"""


def main(argv):
    if len(argv) != 4 or argv[1] not in ("answer", "silent"):
        sys.exit(__doc__)
    mode, calls, ready = argv[1:]
    unanswered = []  # kept, so that no answer goes out when they are dropped

    def called(connection, sender, path, interface, method, parameters, invocation):
        uris, startup = parameters.unpack()
        with open(calls, "a") as out:
            out.write(f'{method} {" ".join(uris)} startup "{startup}"\n')
        if mode == "answer":
            invocation.return_value(None)
        else:
            unanswered.append(invocation)

    def acquired(connection, name):
        open(ready, "w").close()

    def lost(connection, name):
        sys.exit(f"could not own {name}")

    def bus_up(connection, name):
        node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
        connection.register_object("/org/freedesktop/FileManager1", node.interfaces[0], called, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                     bus_up, acquired, lost)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main(sys.argv)
