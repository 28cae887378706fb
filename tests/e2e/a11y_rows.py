#!/usr/bin/python3
"""Reads the program's window through accessibility (AT-SPI), as a screen
reader would: no hook in the program, only what it exposes on the bus.

  a11y_rows.py rows PID    every row of the window's list, in order, one a
                           line: its name (the path), a tab, its description
                           (the file's state); rows scrolled out of view too
  a11y_rows.py status PID  the text of the label at the bottom of the window
  a11y_rows.py field PID   the text of the window's one text field
  a11y_rows.py box PID     the program's box captioned "mp4 quenlow": its
                           caption, the text of each label, then each button,
                           one a line; the default button marked " (default)"
  a11y_rows.py selected PID
                           the selected rows of the list, one a line: the
                           name, a tab, and "shown" or "out of view"
  a11y_rows.py menu PID    waits (at most 30 s) until an item of a menu of the
                           program gets the focus, as when the keyboard moves
                           onto it, and prints that menu's items as a screen
                           reader reads them, one a line: the name, " (disabled)"
                           when it cannot be chosen, " (focused)" for the
                           focused one. Prints "listening" to stderr first.

PID is the program's process id; its window is the one titled
"Orvantis Quenlow". Exits 2 when that window is not (yet) on the bus, so
that a caller can wait for it; 1 when the window lacks what is asked for.
Names and descriptions with a tab or a line break in them would break the
lines: they are shown escaped, as \\t, \\n and \\\\.
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

FORM_TITLE = "Orvantis Quenlow"
BOX_TITLE = "mp4 quenlow"
NOT_THERE = 2
ACCESSIBLE = "org.a11y.atspi.Accessible"


class NotThere(Exception):
    pass


def escaped(text):
    return (text or "").replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def program_window(pid, title=FORM_TITLE):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
            for j in range(app.get_child_count()):
                window = app.get_child_at_index(j)
                # Qt may list an empty filler of the same name beside a dialog.
                if window is not None and window.get_name() == title and window.get_child_count() > 0:
                    return window
        except GLib.Error:
            # An application that left the bus while it was asked.
            continue
    raise NotThere(f'no window "{title}" of process {pid} on the accessibility bus')


def descendants(node):
    """Every accessible below node, depth first, not descending into a list's rows."""
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        yield child
        if child.get_role() != Atspi.Role.LIST:
            yield from descendants(child)


def the_one(window, role, what):
    found = [node for node in descendants(window) if node.get_role() == role]
    if len(found) != 1:
        sys.exit(f"{len(found)} {what} in the window, not one")
    return found[0]


def accessibility_bus():
    session = Gio.bus_get_sync(Gio.BusType.SESSION)
    reply = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                              None, GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1)
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    return Gio.DBusConnection.new_for_address_sync(reply.unpack()[0], flags)


def ask_all(bus, calls):
    """The answers to every (bus name, path, interface, method, arguments) call,
    in order. All are sent before any answer is awaited: one question and
    answer at a time would take a second for every few hundred rows."""
    answers = [None] * len(calls)
    waiting = len(calls)
    loop = GLib.MainLoop()

    def answered(connection, result, index):
        nonlocal waiting
        try:
            answers[index] = connection.call_finish(result).unpack()
        except GLib.Error as error:
            answers[index] = error
        waiting -= 1
        if waiting == 0:
            loop.quit()

    for index, (name, path, interface, method, arguments) in enumerate(calls):
        bus.call(name, path, interface, method, arguments, None, Gio.DBusCallFlags.NONE,
                 30000, None, answered, index)
    if waiting:
        loop.run()
    for answer in answers:
        if isinstance(answer, GLib.Error):
            sys.exit(f"a row cannot be read: {answer.message}")
    return answers


def property_of(name, path, what):
    return (name, path, "org.freedesktop.DBus.Properties", "Get",
            GLib.Variant("(ss)", (ACCESSIBLE, what)))


def print_rows(window):
    rows = the_one(window, Atspi.Role.LIST, "lists")
    bus = accessibility_bus()
    (children,) = ask_all(bus, [(rows.app.bus_name, rows.path, ACCESSIBLE, "GetChildren", None)])[0]
    calls = []
    for name, path in children:
        calls += [(name, path, ACCESSIBLE, "GetRole", None),
                  property_of(name, path, "Name"), property_of(name, path, "Description")]
    answers = ask_all(bus, calls)
    out = []
    for i in range(len(children)):
        (role,), (text,), (description,) = answers[3 * i:3 * i + 3]
        if role != int(Atspi.Role.LIST_ITEM):
            sys.exit(f"child {i} of the list is no row: its role is {role}")
        out.append(f"{escaped(text)}\t{escaped(description)}\n")
    sys.stdout.write("".join(out))


def print_status(window):
    labels = [node for node in descendants(window) if node.get_role() == Atspi.Role.LABEL]
    if not labels:
        sys.exit("no label in the window")
    # The status line is the label at the bottom of the window ("Folder" is at the top).
    lowest = max(labels, key=lambda label: label.get_extents(Atspi.CoordType.WINDOW).y)
    print(escaped(lowest.get_name()))


def print_field(window):
    fields = [node for node in descendants(window) if node.get_role() in (Atspi.Role.TEXT, Atspi.Role.ENTRY)]
    if len(fields) != 1:
        sys.exit(f"{len(fields)} text fields in the window, not one")
    print(escaped(fields[0].get_text(0, fields[0].get_character_count())))


def print_box(box):
    lines = [box.get_name()]
    nodes = list(descendants(box))
    texts = [node.get_name() for node in nodes if node.get_role() == Atspi.Role.LABEL and node.get_name()]
    if not texts:
        # Shown, but its widgets are not on the bus yet.
        raise NotThere(f'the box "{BOX_TITLE}" shows no text yet')
    lines += texts
    for button in (node for node in nodes if node.get_role() == Atspi.Role.PUSH_BUTTON):
        default = button.get_state_set().contains(Atspi.StateType.IS_DEFAULT)
        lines.append(button.get_name() + (" (default)" if default else ""))
    print("\n".join(escaped(line) for line in lines))


def print_selected(window):
    # Read from each row's states: Qt 6.4 gives lists no selection interface.
    rows = the_one(window, Atspi.Role.LIST, "lists")
    bus = accessibility_bus()
    (children,) = ask_all(bus, [(rows.app.bus_name, rows.path, ACCESSIBLE, "GetChildren", None)])[0]
    answers = ask_all(bus, [call for name, path in children for call in (
        (name, path, ACCESSIBLE, "GetState", None), property_of(name, path, "Name"))])

    def has(states, state):
        bit = int(state)
        return bool(states[bit // 32] & (1 << (bit % 32)))

    for i in range(len(children)):
        (states,), (text,) = answers[2 * i:2 * i + 2]
        if has(states, Atspi.StateType.SELECTED):
            shown = has(states, Atspi.StateType.SHOWING)
            print(f"{escaped(text)}\t{'shown' if shown else 'out of view'}")


def menu_items(menu, focused):
    lines = []
    for i in range(menu.get_child_count()):
        item = menu.get_child_at_index(i)
        if item is None or item.get_role() != Atspi.Role.MENU_ITEM:
            continue
        states = item.get_state_set()
        line = escaped(item.get_name())
        if not states.contains(Atspi.StateType.ENABLED):
            line += " (disabled)"
        if item == focused or states.contains(Atspi.StateType.FOCUSED):
            line += " (focused)"
        lines.append(line)
    return lines


def print_menu_on_focus(pid):
    """Menus are popups: a program lists them among its windows only while
    they show, if at all, and a screen reader learns of them from the focus
    moving onto an item. So does this."""
    found = []

    def focused(event):
        item = event.source
        try:
            if found or event.detail1 != 1 or item.get_role() != Atspi.Role.MENU_ITEM:
                return
            if item.get_process_id() != pid:
                return
            found.extend(menu_items(item.get_parent(), item))
        except GLib.Error:
            return
        Atspi.event_quit()

    listener = Atspi.EventListener.new(focused)
    listener.register("object:state-changed:focused")
    GLib.timeout_add_seconds(30, Atspi.event_quit)
    print("listening", file=sys.stderr, flush=True)
    Atspi.event_main()
    if not found:
        print("no menu item of the program got the focus", file=sys.stderr)
        return 1
    print("\n".join(found))
    return 0


def main(argv):
    modes = ("rows", "status", "field", "box", "selected", "menu")
    if len(argv) != 3 or argv[1] not in modes or not argv[2].isdigit():
        sys.exit(__doc__)
    Atspi.init()
    # A window busy starting many tools may answer slowly; never wait forever.
    Atspi.set_timeout(10000, 30000)
    if argv[1] == "menu":
        return print_menu_on_focus(int(argv[2]))
    try:
        window = program_window(int(argv[2]), BOX_TITLE if argv[1] == "box" else FORM_TITLE)
    except NotThere as reason:
        print(reason, file=sys.stderr)
        return NOT_THERE
    except GLib.Error as error:
        print(f"the accessibility bus does not answer: {error.message}", file=sys.stderr)
        return NOT_THERE
    try:
        {"rows": print_rows, "status": print_status, "field": print_field, "box": print_box,
         "selected": print_selected}[argv[1]](window)
    except NotThere as reason:
        print(reason, file=sys.stderr)
        return NOT_THERE
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
