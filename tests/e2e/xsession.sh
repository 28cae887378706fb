# Sourced by the real-window scripts: a private X server with metacity as the
# window manager, and helpers to wait on it. Everything started here is ended
# by its process id when the script exits. E2E_KEEP=1 keeps the scratch folder.

SCREEN_WIDTH=1280
SCREEN_HEIGHT=1024
started_pids=()
# Commands run first at exit, for processes that were not started here but
# found (tools and terminals the program started, say).
exit_hooks=()
# Where fail() saves a picture of the screen, when set.
failure_screenshot=
scratch=$(mktemp -d /tmp/quenlow.XXXXXX)

end_session() {
  local pid hook
  for hook in "${exit_hooks[@]}"; do
    $hook
  done
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    pid=${started_pids[i]}
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  [[ -n ${E2E_KEEP:-} ]] || rm -rf "$scratch"
}
trap end_session EXIT

# forget_pid PID: a process that has ended and been waited for.
forget_pid() {
  local pid kept=()
  for pid in "${started_pids[@]}"; do
    [[ $pid == "$1" ]] || kept+=("$pid")
  done
  started_pids=("${kept[@]}")
}

fail() {
  echo "FAIL: $*" >&2
  [[ -n ${session_display:-} ]] &&
    echo "windows shown: $(xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | tr '\n' '|')" >&2
  [[ -n $failure_screenshot ]] && save_screenshot "$failure_screenshot"
  exit 1
}

# save_screenshot FILE: the whole screen, when a session runs and ImageMagick is there.
save_screenshot() {
  [[ -n ${session_display:-} ]] && command -v import >/dev/null || return 0
  import -display "$session_display" -window root "$1" && echo "screen saved to $1" >&2
}

# wait_until SECONDS COMMAND...: runs COMMAND every tenth of a second until it
# succeeds; false when it never did within SECONDS.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# Starts Xvfb on a display number it picks itself, then metacity on it.
start_session() {
  start_display
  start_metacity
}

# start_display: Xvfb alone, on a display number it picks itself.
start_display() {
  local display_file=$scratch/display
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "${SCREEN_WIDTH}x${SCREEN_HEIGHT}x24" 3>"$display_file" \
    >"$scratch/xvfb.log" 2>&1 &
  started_pids+=($!)
  wait_until 30 test -s "$display_file" || fail "Xvfb did not start: $(cat "$scratch/xvfb.log")"
  session_display=:$(head -n1 "$display_file")
  export DISPLAY=$session_display
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
  export XDG_RUNTIME_DIR=$scratch/runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"
}

start_metacity() {
  # Under load metacity now and then fails to open a display that Xvfb has
  # only just announced; it is started again then.
  local attempt
  for attempt in 1 2 3; do
    metacity --replace --display="$DISPLAY" >"$scratch/metacity.log" 2>&1 &
    metacity_pid=$!
    started_pids+=($metacity_pid)
    wait_until 30 metacity_settled && window_manager_running && return 0
    echo "metacity did not start (try $attempt): $(cat "$scratch/metacity.log")" >&2
  done
  fail "metacity did not start"
}

# start_accessibility: a private D-Bus session bus with the accessibility bus
# on it, switched on as a screen reader switches it on, so that programs started
# afterwards expose their widgets through AT-SPI (read with a11y_rows.py).
# Call it after start_session. The session bus activates nothing: the
# accessibility bus is started here, and its registry by that bus. With
# --activate it starts the system's session services when asked, as a
# desktop's does (terminals keep their settings in dconf or xfconf).
start_accessibility() {
  local address_file=$scratch/session-bus.address services=
  [[ ${1:-} == --activate ]] && services='<standard_session_servicedirs/>'
  cat >"$scratch/session-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$scratch/session-bus</listen>
  <auth>EXTERNAL</auth>
  $services
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$scratch/session-bus.conf" --nofork --nopidfile --print-address=3 \
    3>"$address_file" >"$scratch/session-bus.log" 2>&1 &
  started_pids+=($!)
  wait_until 30 test -s "$address_file" || fail "the session bus did not start: $(cat "$scratch/session-bus.log")"
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$address_file")

  /usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1 >"$scratch/at-spi.log" 2>&1 &
  started_pids+=($!)
  wait_until 30 accessibility_bus_answers ||
    fail "the accessibility bus did not start: $(cat "$scratch/at-spi.log")"

  # The registry, which lists the programs on the bus, is started now rather
  # than by the first program, and leaves its starter: its pid is kept here.
  local registry_pid
  accessibility_bus org.freedesktop.DBus.StartServiceByName string:org.a11y.atspi.Registry uint32:0 >/dev/null ||
    fail "the accessibility registry did not start: $(cat "$scratch/at-spi.log")"
  registry_pid=$(accessibility_bus org.freedesktop.DBus.GetConnectionUnixProcessID \
    string:org.a11y.atspi.Registry | awk '/uint32/ {print $2}')
  [[ -n $registry_pid ]] || fail "the accessibility registry has no process"
  started_pids+=("$registry_pid")
}

accessibility_bus_answers() {
  accessibility_bus_address=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
    org.a11y.Bus.GetAddress 2>/dev/null) && [[ -n $accessibility_bus_address ]]
}

# accessibility_bus METHOD ARGUMENTS...: asks the accessibility bus itself.
accessibility_bus() {
  dbus-send --bus="${accessibility_bus_address// /}" --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus "$@"
}

# Whether metacity either runs as the window manager or has given up.
metacity_settled() {
  window_manager_running || ! kill -0 "$metacity_pid" 2>/dev/null
}

window_manager_running() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

# find_windows TITLE: prints the ids of the visible windows with exactly that
# title, one a line. A window that closes while xdotool walks the tree (a
# terminal whose tool ended) makes it die of an X error with nothing found:
# then it asks again.
find_windows() {
  local found attempt
  for attempt in 1 2 3 4 5; do
    found=$(xdotool search --onlyvisible --name "^$1\$" 2>"$scratch/xdotool.err")
    grep -q 'X Error' "$scratch/xdotool.err" || break
  done
  [[ -n $found ]] && echo "$found"
}

# find_window TITLE: the first of them.
find_window() {
  find_windows "$1" | head -n1
}

# await_window TITLE: waits for the window and prints its id.
await_window() {
  local id deadline=$((SECONDS + 60))
  until id=$(find_window "$1") && [[ -n $id ]]; do
    ((SECONDS < deadline)) || fail "no window titled \"$1\" appeared"
    sleep 0.1
  done
  echo "$id"
}

# client_origin WINDOW: prints the screen position of the window's client area.
client_origin() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4} END {print x, y}'
}

# frame_extents WINDOW: the widths of the frame the window manager put around
# the window: left right top bottom. Nothing until it has framed it.
frame_extents() {
  xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.*= //; s/,//gp'
}

# frame_is_centred WINDOW WIDTH HEIGHT: whether the window, frame included, is
# centred on the screen. Sets frame_at, want_x and want_y for the messages.
frame_is_centred() {
  local left right top bottom x y
  read -r left right top bottom <<<"$(frame_extents "$1")"
  [[ -n $bottom ]] || return 1
  read -r x y <<<"$(client_origin "$1")"
  want_x=$(((SCREEN_WIDTH - ($2 + left + right)) / 2))
  want_y=$(((SCREEN_HEIGHT - ($3 + top + bottom)) / 2))
  frame_at="$((x - left)),$((y - top))"
  [[ $frame_at == "$want_x,$want_y" ]]
}

# click_client WINDOW X Y: raises the window and clicks at X,Y of its client area.
click_client() {
  local x y
  read -r x y <<<"$(client_origin "$1")"
  xdotool windowactivate --sync "$1" mousemove $((x + $2)) $((y + $3)) click 1
}
