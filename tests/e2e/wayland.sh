#!/usr/bin/env bash
# The real program on a Wayland desktop: weston 10 with Xwayland, with both
# DISPLAY and WAYLAND_DISPLAY set as a GNOME Wayland session sets them. Weston
# runs nested in Xvfb, on its x11 backend, for a keyboard: xdotool types into
# Xvfb, and weston hands the keys on to the program. The window is worked with
# the keyboard alone, and read through accessibility.
#
#   wayland.sh <path to quenlow> stock|xwayland|native [picture folder]
#
# stock:    the environment as a desktop gives it, on a machine without Qt's
#           Wayland plugin (qt6-wayland), as a stock GNOME has it: a qt.conf
#           beside the program shows Qt the other plugins only. The program
#           runs through Xwayland and writes nothing to its error stream. X11
#           shows the window's size hints and the dialog's WM_TRANSIENT_FOR.
# xwayland: the same with Qt's Wayland plugin there, as on a KDE desktop.
# native:   QT_QPA_PLATFORM=wayland, as a user may ask; the protocol log
#           (WAYLAND_DEBUG) shows the window's size and the dialog's parent.
#
# Both: the window is 585x290 and fixed; the dialog's parent is the window; a
# folder typed into the dialog is listed; after the dialog closes, Tab and
# Space press "Edit all files", and its 5 clips end "5 files: 5 rewritten",
# the tools unseen (no terminal on PATH). With a picture folder, the screen is
# saved there with the window (<platform>-window.png) and with the dialog over
# it (<platform>-dialog.png), the platform xwayland or wayland.
set -uo pipefail
quenlow=$1
mode=$2
pictures=${3:-}
here=$(dirname "$0")
source "$here/xsession.sh"
source "$here/videos.sh"
source "$here/program.sh"
[[ $mode == @(stock|xwayland|native) ]] || fail "unknown mode $mode"
failure_screenshot=$PWD/wayland-$mode-failure.png
rm -f "$failure_screenshot"
SCREEN_WIDTH=1024
SCREEN_HEIGHT=768
FOLDER_NAME=Zoo
CLIPS=5
WAYLAND_SOCKET=quenlow-wayland

export LC_ALL=C.UTF-8
start_display
start_accessibility

# weston, its output a window of Xvfb's size; its own desktop shell, no
# settings file, and no blanking of the screen while the test waits.
weston --backend=x11-backend.so --use-pixman --xwayland --no-config --idle-time=0 \
  --width=$SCREEN_WIDTH --height=$SCREEN_HEIGHT --socket=$WAYLAND_SOCKET \
  --log="$scratch/weston.log" >"$scratch/weston.out" 2>&1 &
started_pids+=($!)
xwayland_listens() { grep -q 'xserver listening on display :' "$scratch/weston.log" 2>/dev/null; }
wait_until 60 xwayland_listens || fail "weston did not start: $(cat "$scratch/weston.out" "$scratch/weston.log")"
wait_until 30 test -S "$XDG_RUNTIME_DIR/$WAYLAND_SOCKET" || fail "weston opened no socket"
xwayland_display=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$scratch/weston.log" | head -n1)

export HOME=$scratch/home
folder=$HOME/$FOLDER_NAME
mkdir -p "$folder" "$scratch/bin"
for ((i = 0; i < CLIPS; i++)); do
  make_video "$folder/clip $i.mp4" 1 $((300 + 100 * i)) || fail "ffmpeg could not make clip $i"
done

# What the program sees: both displays, as on GNOME's Wayland session. The
# tests' own tools keep to Xvfb.
export WAYLAND_DISPLAY=$WAYLAND_SOCKET XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME
if [[ $mode == stock ]]; then
  qt_plugins=$(/usr/lib/qt6/bin/qtpaths -query QT_INSTALL_PLUGINS) || fail "qtpaths cannot say where Qt's plugins are"
  mkdir -p "$scratch/plugins/platforms" "$scratch/app"
  for plugins in "$qt_plugins"/* "$qt_plugins"/platforms/*; do
    [[ $plugins == */platforms || $plugins == */@(wayland-*|libqwayland-*) ]] ||
      ln -s "$plugins" "$scratch/plugins/${plugins#"$qt_plugins"/}"
  done
  printf '[Paths]\nPlugins = %s\n' "$scratch/plugins" >"$scratch/app/qt.conf"
fi
[[ $mode == native ]] && export QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=client
DISPLAY=$xwayland_display launch_program "$quenlow" "$scratch/bin"
unset QT_QPA_PLATFORM WAYLAND_DEBUG
protocol=$scratch/quenlow.log

# on_xwayland COMMAND...: runs COMMAND against Xwayland's display.
on_xwayland() { DISPLAY=$xwayland_display "$@"; }

# keys KEY...: typed on the keyboard of weston's seat.
keys() { xdotool key --delay 100 "$@"; }

# The toplevel windows the program announced on Wayland, one a line: its title,
# a tab, its parent's title, a tab, its smallest and largest size. Surface ids
# come back after a window goes: a new toplevel starts its line afresh.
toplevels() {
  awk '
    function digits(text) { gsub(/[^0-9]/, "", text); return text }
    function arguments(call) { sub(/^[^(]*\(/, "", call); sub(/\)$/, "", call); return call }
    match($0, /get_toplevel\(new id xdg_toplevel@[0-9]+\)/) {
      id = digits(substr($0, RSTART, RLENGTH)); order[++n] = id
      title[id] = ""; parent[id] = ""; least[id] = ""; most[id] = ""
    }
    match($0, /-> xdg_toplevel@[0-9]+\./) {
      id = digits(substr($0, RSTART, RLENGTH)); call = substr($0, RSTART + RLENGTH)
      if (call ~ /^set_title\(/) { title[id] = arguments(call); gsub(/^"|"$/, "", title[id]) }
      else if (call ~ /^set_parent\(xdg_toplevel@/) parent[id] = digits(arguments(call))
      else if (call ~ /^set_min_size\(/) least[id] = arguments(call)
      else if (call ~ /^set_max_size\(/) most[id] = arguments(call)
    }
    END {
      for (i = 1; i <= n; i++) {
        id = order[i]
        printf "%s\t%s\t%s\t%s\n", title[id], parent[id] == "" ? "" : title[parent[id]], least[id], most[id]
      }
    }' "$protocol"
}

# toplevel TITLE: the line of the last toplevel with that title.
toplevel() { toplevels | awk -F '\t' -v title="$1" '$1 == title {found = $0} END {if (found == "") exit 1; print found}'; }

# form_has_keyboard: whether the window has the keyboard focus: X11's input
# focus, or on Wayland the surface that the keyboard last entered and has not
# left.
form_has_keyboard() {
  if [[ $mode != native ]]; then
    [[ $(on_xwayland xdotool getwindowfocus 2>/dev/null) == "$form" ]]
    return
  fi
  awk -v title="$FORM_TITLE" '
    function digits(text) { gsub(/[^0-9]/, "", text); return text }
    match($0, /get_xdg_surface\(new id xdg_surface@[0-9]+, wl_surface@[0-9]+\)/) {
      split(substr($0, RSTART, RLENGTH), ids, ","); surface[digits(ids[1])] = digits(ids[2])
    }
    match($0, /xdg_surface@[0-9]+\.get_toplevel\(new id xdg_toplevel@[0-9]+\)/) {
      split(substr($0, RSTART, RLENGTH), ids, "."); role[digits(ids[2])] = digits(ids[1])
    }
    match($0, /-> xdg_toplevel@[0-9]+\.set_title\(/) && index($0, "(\"" title "\")") {
      form = surface[role[digits(substr($0, RSTART, RLENGTH))]]
    }
    /wl_keyboard@[0-9]+\.enter\(/ { split($0, fields, ","); focused = digits(fields[2]) }
    /wl_keyboard@[0-9]+\.leave\(/ { focused = "" }
    END { exit !(form != "" && focused == form) }' "$protocol"
}

# says_nothing: the program has written no line, no warning about a missing
# platform plugin in particular.
says_nothing() {
  [[ ! -s $protocol ]] || fail "the program wrote: $(cat "$protocol")"
}

save_picture() {
  [[ -n $pictures ]] || return 0
  sleep 1 # the last frame drawn
  local platform=xwayland
  [[ $mode == native ]] && platform=wayland
  import -display "$session_display" -window root "$pictures/$platform-$1.png" || fail "no picture $1"
}

# The window: on the bus once shown, then the platform's own account of it.
wait_until 60 status_line_is "Quenlow · made by Orvantis" ||
  fail "the window did not appear; log: $(grep -v '^\[' "$protocol")"
if [[ $mode != native ]]; then
  form=$(on_xwayland await_window "$FORM_TITLE") || fail "the window is not on Xwayland"
  size=$(on_xwayland xwininfo -id "$form" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w "x" h}')
  [[ $size == 585x290 ]] || fail "the window is $size"
  hints=$(on_xwayland xprop -id "$form" WM_NORMAL_HINTS)
  grep -q 'minimum size: 585 by 290' <<<"$hints" && grep -q 'maximum size: 585 by 290' <<<"$hints" ||
    fail "the window's size is not fixed: $hints"
  says_nothing
else
  line=$(toplevel "$FORM_TITLE") || fail "no toplevel \"$FORM_TITLE\" in the protocol"
  [[ $(cut -f3,4 <<<"$line") == $'585, 290\t585, 290' ]] || fail "the window's sizes: $line"
fi

# "Open" is next after the folder field, where the focus starts.
wait_until 30 form_has_keyboard || fail "the window did not get the keyboard"
keys Tab space
if [[ $mode != native ]]; then
  dialog=$(on_xwayland await_window "$DIALOG_TITLE") || exit 1
  owner=$(on_xwayland xprop -id "$dialog" WM_TRANSIENT_FOR | sed -n 's/.*window id # //p')
  [[ -n $owner ]] && ((owner == form)) || fail "the dialog is transient for \"${owner:-nothing}\", not $form"
else
  dialog_announced() { toplevel "$DIALOG_TITLE" >/dev/null; }
  wait_until 60 dialog_announced || fail "no dialog in the protocol"
  parent=$(toplevel "$DIALOG_TITLE" | cut -f2)
  [[ $parent == "$FORM_TITLE" ]] || fail "the dialog's parent is \"$parent\", not the window"
fi
save_picture dialog

# The tree takes a typed name and Enter the folder. Typing before the dialog
# has read home selects nothing: then it is typed again.
listed() { [[ $(row_states | cut -f1 | grep -c "^$folder/clip [0-9].mp4\$") -eq $CLIPS ]]; }
for attempt in 1 2 3; do
  xdotool type --delay 100 "$FOLDER_NAME"
  keys Return
  wait_until 10 listed && break
done
listed || fail "the folder is not listed: $(row_states)"

# Back in the window without a click: Tab from "Open" reaches "Edit all files".
wait_until 30 form_has_keyboard || fail "the keyboard did not come back to the window"
keys Tab space
wait_until 120 status_line_is "$CLIPS files: $CLIPS rewritten" || fail "the batch ended \"$(status_line)\""
for ((i = 0; i < CLIPS; i++)); do
  [[ $(movie_layout "$folder/clip $i.mp4") == "moov first" ]] || fail "clip $i is not rewritten"
done
save_picture window

[[ $mode == native ]] || says_nothing
echo "wayland ($mode): all checks passed"
