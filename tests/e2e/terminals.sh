#!/usr/bin/env bash
# "Edit all files" with a real terminal from Debian as x-terminal-emulator, as
# a desktop user has it: an ordinary user at `ulimit -n 1024`, under Xvfb
# with metacity and a session bus that starts services (dconf, xfconf) when
# asked. Each run is a fresh window on a folder of 20 clips (moov at the end)
# and 2 files that are not videos; it must end with Label2 reading
# "22 files: 20 rewritten · 2 refused", every clip holding the same packets as
# before with moov first, and the refused files as they were.
#
#   terminals.sh <path to quenlow> <terminal> <runs>
#
# <terminal> is the file x-terminal-emulator leads to: qterminal (takes no -T),
# mate-terminal.wrapper (hands every request to one factory process, which
# exits with its last window), xfce4-terminal.wrapper (returns at once) or
# xterm.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ $(id -u) -eq 0 ]]; then
  ulimit -n 1024
  # A session bus needs its user in the password database: nobody is there.
  QUENLOW_TEST_UID=$(id -u nobody) QUENLOW_TEST_GID=$(getent group nogroup | cut -d: -f3) \
    exec "$here/../support/as-ordinary-user" bash "$0" "$@"
fi
ulimit -n 1024
quenlow=$1
terminal=$2
runs=$3
source "$here/xsession.sh"
source "$here/videos.sh"
source "$here/program.sh"

CLIPS=20
KINDS=4 # distinct clips; the folder holds copies of them
# The refused files come last in list order: until then no terminal is held
# open, so a terminal's server may exit between files.
REFUSED=("zz not a video.mp4" "zz notes.MP4")
FINAL="$((CLIPS + ${#REFUSED[@]})) files: $CLIPS rewritten · ${#REFUSED[@]} refused"

real_terminal=$(command -v "$terminal") || {
  echo "skipped: $terminal is not installed"
  exit 77
}

export LC_ALL=C.UTF-8
start_session
export HOME=$scratch/home
mkdir -p "$HOME" "$scratch/bin"
start_accessibility --activate
originals=$scratch/originals
make_originals "$originals" "$KINDS" 1 || fail "ffmpeg could not make or read the clips"
[[ $(movie_layout "$originals/0.mp4") == "mdat first" ]] || fail "ffmpeg did not put moov at the end"
# The terminal's own programs (mate-terminal.wrapper runs mate-terminal) are
# found on the system's PATH; x-terminal-emulator is found here first.
ln -s "$real_terminal" "$scratch/bin/x-terminal-emulator"
program_path=$scratch/bin:/usr/bin:/bin

# dismiss_refusals FOLDER: presses Enter in a refused file's terminal as soon
# as it shows, as a user who has read the reason does. A terminal's server is
# then kept by no window held open, and may exit while the last files and
# their retries are launched. Each window gets one Enter, and only while it
# is the active one: the program's window, focused, would take it as a press
# of "Edit all files".
dismiss_refusals() {
  local name id
  local -A dismissed
  while true; do
    for name in "${REFUSED[@]}"; do
      for id in $(find_windows "$1/$name"); do
        [[ -z ${dismissed[$id]:-} ]] || continue
        timeout 5 xdotool windowactivate --sync "$id" 2>/dev/null || continue
        [[ $(xdotool getactivewindow 2>/dev/null) == "$id" ]] || continue
        xdotool key Return
        dismissed[$id]=1
      done
    done
    sleep 0.3
  done
}

# close_held_terminals: the refused files' terminals that are still open
# (held until Enter, or dismissed while the last files ran) are ended here,
# with every terminal process that names the tool (a server of windows is the
# launcher that started it). mate-terminal may ask before it closes a window
# whose program runs, and stay: the dismisser is given its time first.
close_held_terminals() {
  wait_until 20 no_tool_processes || kill $(tool_processes) 2>/dev/null
  wait_until 10 no_tool_processes || kill -KILL $(tool_processes) 2>/dev/null
  wait_until 30 no_tool_processes || fail "$(tool_processes | wc -l) tools or terminals are still there"
}

# start_readable_program: the program, its window read once through
# accessibility before anything is pressed. Under heavy load a window may
# stay off the accessibility bus: it is then started once more.
start_readable_program() {
  local attempt
  for attempt in 1 2; do
    start_program "$quenlow" "$program_path"
    status_line >/dev/null && return 0
    close_program
  done
  fail "the window never came onto the accessibility bus"
}

for ((run = 1; run <= runs; run++)); do
  folder_name=Zoo$run
  folder=$HOME/$folder_name
  mkdir -p "$folder"
  names=()
  for ((i = 1; i <= CLIPS; i++)); do
    printf -v name 'clip %02d.mp4' "$i"
    names+=("$name")
    cp "$originals/$((i % KINDS)).mp4" "$folder/$name" || fail "cannot copy $name"
  done
  for name in "${REFUSED[@]}"; do echo "Not a video." >"$folder/$name"; done

  # The dialog opens at home, not at the folder of the run before.
  rm -f "$HOME/.config/Orvantis/Quenlow.conf"
  start_readable_program
  choose_folder "$folder_name"
  dismiss_refusals "$folder" &
  dismisser_pid=$!
  started_pids+=($dismisser_pid)
  press_edit_all_files
  pressed_at=$SECONDS
  # Label2 gives the counts once every file is done.
  until [[ $(status_line) == "${FINAL%%:*}: "* ]]; do
    ((SECONDS - pressed_at < 240)) || fail "run $run with $terminal: after 240 s Label2 reads \"$(status_line)\""
    sleep 1
  done
  if ! status_line_is "$FINAL"; then
    row_states >&2
    fail "run $run with $terminal: Label2 reads \"$(status_line)\""
  fi
  echo "run $run with $terminal: \"$FINAL\" after about $((SECONDS - pressed_at)) s"
  close_held_terminals
  kill "$dismisser_pid" && wait "$dismisser_pid" 2>/dev/null
  forget_pid "$dismisser_pid"
  close_program
  [[ -e $tool_file ]] && fail "the tool file is still there after the window closed"

  for name in "${REFUSED[@]}"; do
    [[ $(cat "$folder/$name") == "Not a video." ]] || fail "$name changed"
  done
  for ((i = 1; i <= CLIPS; i++)); do
    file=$folder/${names[i - 1]}
    [[ $(movie_layout "$file") == "moov first" ]] || fail "run $run: not moov first: $file"
    stream_digest "$file" | cmp -s - "$originals/$((i % KINDS)).digest" || fail "run $run: the packets of $file changed"
  done
  [[ $(ls -A "$folder" | wc -l) -eq $((CLIPS + ${#REFUSED[@]})) ]] ||
    fail "run $run: the folder holds more: $(ls -A "$folder")"
done
echo "terminals ($terminal, $runs runs): all checks passed"
