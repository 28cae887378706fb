#!/usr/bin/env bash
# Starts the real program under Xvfb with metacity and acts on its window as a
# user would: its caption, size, hints, centring and icon name; "Open" brings up
# the folder dialog; closing the window ends the program with exit code 0.
#
#   real_window.sh <path to quenlow>
set -uo pipefail
quenlow=$1
source "$(dirname "$0")/xsession.sh"
source "$(dirname "$0")/program.sh"

# Without any display the program says so in one line and fails cleanly.
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$quenlow" >"$scratch/nodisplay.out" 2>"$scratch/nodisplay.err"
status=$?
[[ $status -ne 0 && $status -lt 128 ]] || fail "without a display the exit status was $status"
[[ $(wc -l <"$scratch/nodisplay.err") -eq 1 ]] && grep -q 'no display' "$scratch/nodisplay.err" ||
  fail "without a display it said: $(cat "$scratch/nodisplay.err")"

# When the platform cannot start, Qt's own reason is shown, not a guess.
startup_fails() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" "$quenlow" >/dev/null 2>"$scratch/startup.err"
}
startup_fails DISPLAY=:unreachable
status=$?
[[ $status -eq 1 ]] && grep -q 'could not connect to display :unreachable' "$scratch/startup.err" ||
  fail "with an unreachable display: status $status, said: $(cat "$scratch/startup.err")"
startup_fails QT_QPA_PLATFORM=no-such-plugin
status=$?
[[ $status -eq 1 ]] && grep -q 'Could not find the Qt platform plugin "no-such-plugin"' "$scratch/startup.err" &&
  ! grep -qiE 'open the display|connect to display' "$scratch/startup.err" ||
  fail "without its platform plugin: status $status, said: $(cat "$scratch/startup.err")"

start_session
export HOME=$scratch/home
mkdir -p "$HOME"

"$quenlow" >"$scratch/quenlow.log" 2>&1 &
quenlow_pid=$!
started_pids+=($quenlow_pid)
form=$(await_window "Orvantis Quenlow") || exit 1

property() { xprop -id "$form" "$1"; }

[[ $(property WM_NAME) == 'WM_NAME(STRING) = "Orvantis Quenlow"' ]] || fail "caption: $(property WM_NAME)"
[[ $(property _NET_WM_ICON_NAME) == '_NET_WM_ICON_NAME(UTF8_STRING) = "mp4 quenlow"' ]] ||
  fail "icon name: $(property _NET_WM_ICON_NAME)"
property _NET_WM_ICON | grep -q 'Icon (32 x 32)' || fail "no 32 x 32 window icon"

geometry=$(xwininfo -id "$form")
width=$(awk '/^ *Width:/ {print $2}' <<<"$geometry")
height=$(awk '/^ *Height:/ {print $2}' <<<"$geometry")
[[ $width == 585 && $height == 290 ]] || fail "client size ${width}x${height}"

hints=$(property WM_NORMAL_HINTS)
grep -q 'minimum size: 585 by 290' <<<"$hints" && grep -q 'maximum size: 585 by 290' <<<"$hints" ||
  fail "size hints: $hints"
# metacity honours the hints: no resizing, minimising or maximising.
actions=$(property _NET_WM_ALLOWED_ACTIONS)
grep -q '_NET_WM_ACTION_CLOSE' <<<"$actions" || fail "cannot be closed: $actions"
grep -Eq '_NET_WM_ACTION_(RESIZE|MINIMIZE|MAXIMIZE)' <<<"$actions" && fail "allowed: $actions"

# Centred, frame included, on the full screen.
wait_until 30 frame_is_centred "$form" 585 290 || fail "frame at $frame_at, centred would be $want_x,$want_y"

# "Open" (Button1: 502,23 75x22) brings up the folder dialog, placed over the
# window rather than in a corner; Esc cancels it.
xdotool mousemove --window "$form" $((502 + 37)) $((23 + 11)) click 1
dialog=$(await_window "Vælg mappe") || exit 1
dialog_geometry=$(xwininfo -id "$dialog")
dialog_x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$dialog_geometry")
dialog_y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$dialog_geometry")
((dialog_x > want_x && dialog_y > want_y)) || fail "dialog placed at $dialog_x,$dialog_y"
xdotool windowactivate --sync "$dialog" key Escape
dialog_gone() { [[ -z $(find_window "Vælg mappe") ]]; }
wait_until 30 dialog_gone || fail "Esc did not close the dialog"

# Closing the window through the window manager ends the program with 0.
close_program
echo "real window: all checks passed"
