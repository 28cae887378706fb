# Sourced by the real-window scripts: a private X server with metacity as the
# window manager, and helpers to wait on it. Everything started here is ended
# by its process id when the script exits.

SCREEN_WIDTH=1280
SCREEN_HEIGHT=1024
started_pids=()
scratch=$(mktemp -d /tmp/quenlow.XXXXXX)

end_session() {
  local pid
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    pid=${started_pids[i]}
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$scratch"
}
trap end_session EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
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
  local display_file=$scratch/display
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "${SCREEN_WIDTH}x${SCREEN_HEIGHT}x24" 3>"$display_file" \
    >"$scratch/xvfb.log" 2>&1 &
  started_pids+=($!)
  wait_until 30 test -s "$display_file" || fail "Xvfb did not start: $(cat "$scratch/xvfb.log")"
  export DISPLAY=:$(head -n1 "$display_file")
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
  export XDG_RUNTIME_DIR=$scratch/runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"

  metacity --replace --display="$DISPLAY" >"$scratch/metacity.log" 2>&1 &
  started_pids+=($!)
  wait_until 30 window_manager_running || fail "metacity did not start: $(cat "$scratch/metacity.log")"
}

window_manager_running() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

# find_window TITLE: prints the id of the visible window with exactly that title.
find_window() {
  xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1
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
