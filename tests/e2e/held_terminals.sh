#!/usr/bin/env bash
# Terminals held open after a refusal, in the real window under Xvfb and
# metacity with real xterm: five files named .mp4 that are not videos, one
# press, run as an ordinary user under `ulimit -n 1024`. Each of the five terminals stays open at a place of its own: no two
# frames share a corner, every frame lies on the screen from its title bar
# down to the first line, and each title bar shows past the terminals above
# it. Enter then closes the second; a second press holds all five again in
# new terminals, and the first of them takes the place the closed one gave
# back, the others places of their own. Enter closes every one.
#
#   held_terminals.sh <path to quenlow> [picture.png]
#
# With a picture path, the screen with the held terminals is saved there
# (docs/terminals.png).
set -uo pipefail
quenlow=$1
picture=${2:-}
here=$(dirname "$0")
source "$here/xsession.sh"
source "$here/program.sh"
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root to run the window as another user"; exit 77; }
failure_screenshot=$PWD/held_terminals-failure.png
rm -f "$failure_screenshot"

FOLDER_NAME=Zoo
NAMES=("Not a video 1.mp4" "Not a video 2.mp4" "Not a video 3.mp4" "Not a video 4.mp4" "Not a video 5.mp4")
# The height of a first line in xterm's font, with room to spare.
LINE_HEIGHT=20

as_user=$here/../support/as-ordinary-user
read -r uid gid <<<"$("$as_user" --ids)"
export LC_ALL=C.UTF-8
home=$scratch/home
runtime=$scratch/user-runtime
folder=$home/$FOLDER_NAME
mkdir -p "$folder" "$scratch/bin" "$scratch/cwd" "$scratch/app"
mkdir -m 700 "$runtime"
for name in "${NAMES[@]}"; do
  echo "Not a video." >"$folder/$name"
done
ln -s "$(command -v xterm)" "$scratch/bin/xterm"
chmod 755 "$scratch"
chown -R "$uid:$gid" "$home" "$runtime" "$scratch/cwd" "$scratch/app"
program_runner=("$as_user" env -u XDG_CACHE_HOME -u TMPDIR HOME="$home" XDG_RUNTIME_DIR="$runtime"
  bash -c 'ulimit -n 1024 && exec "$@"' quenlow)
start_session
export HOME=$home

start_program "$quenlow" "$scratch/bin"
[[ $(stat -c %u "/proc/$quenlow_pid") == "$uid" ]] || fail "the program does not run as the user"
choose_folder "$FOLDER_NAME"

# held_windows: every terminal showing one of the files, one a line.
held_windows() {
  local name
  for name in "${NAMES[@]}"; do
    find_windows "$folder/$name"
  done
}
# all_held_and_framed COUNT: that many held terminals, each framed by the
# window manager, which frames a window where it puts it. Sets windows.
all_held_and_framed() {
  local window
  windows=($(held_windows))
  [[ ${#windows[@]} -eq $1 ]] || return 1
  for window in "${windows[@]}"; do
    [[ -n $(frame_extents "$window") ]] || return 1
  done
}
await_held() {
  wait_until 120 all_held_and_framed "$1" || fail "not $1 refusals held in framed terminals: $(held_windows | wc -l)"
  sleep 1 # drawn
}

# frame WINDOW: its frame's left top width height, and the height of its title bar.
frame() {
  local left right top bottom x y width height
  read -r left right top bottom <<<"$(frame_extents "$1")"
  read -r x y <<<"$(client_origin "$1")"
  read -r width height <<<"$(xwininfo -id "$1" | awk '/^ *Width:/ {w = $2} /^ *Height:/ {h = $2} END {print w, h}')"
  echo $((x - left)) $((y - top)) $((width + left + right)) $((height + top + bottom)) "$top"
}

# check_places: the held terminals (windows) are at places of their own, each
# on the screen from its title bar down to its first line, and each title
# bar shows past the windows above it. Sets corner_of (window to its frame's corner).
declare -A corner_of
check_places() {
  local window stacking frames=$scratch/frames at fx fy fw fh title name shown
  local -A windows_at=()
  corner_of=()
  for window in "${windows[@]}"; do
    read -r fx fy fw fh title <<<"$(frame "$window")"
    name=$(xdotool getwindowname "$window")
    echo "held: ${name##*/} frame at $fx,$fy, ${fw}x$fh, title bar $title px"
    corner_of[$window]=$fx,$fy
    windows_at[$fx,$fy]+="$name|"
  done
  for at in "${!windows_at[@]}"; do
    [[ ${windows_at[$at]} == *\|*\|* ]] && fail "terminals at one spot, $at: ${windows_at[$at]}"
  done
  [[ ${#windows_at[@]} -eq ${#windows[@]} ]] || fail "${#windows_at[@]} places for ${#windows[@]} terminals"

  # Every window, from the bottom of the stack to its top.
  stacking=$(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/,//g')
  : >"$frames"
  for window in $stacking; do
    printf '%d %s\n' "$window" "$(frame "$window")" >>"$frames"
  done
  for window in "${windows[@]}"; do
    read -r fx fy fw fh title <<<"$(frame "$window")"
    name=$(xdotool getwindowname "$window")
    ((fx >= 0 && fy >= 0)) || fail "the title bar of $name starts off the screen, at $fx,$fy"
    ((fy + title + LINE_HEIGHT <= SCREEN_HEIGHT)) || fail "the first line of $name is below the screen: frame at $fx,$fy"
    ((fx + fw / 2 <= SCREEN_WIDTH)) || fail "most of the title bar of $name is right of the screen: frame at $fx,$fy"
    # A point along the middle of its title bar that no window above it covers.
    shown=$(awk -v id="$((window))" -v x="$fx" -v w="$fw" -v y="$((fy + title / 2))" '
      { fx[NR] = $2; fy[NR] = $3; fw[NR] = $4; fh[NR] = $5; if ($1 == id) own = NR }
      END {
        for (px = x; px < x + w; px += 2) {
          covered = 0
          for (i = own + 1; i <= NR; i++)
            if (px >= fx[i] && px < fx[i] + fw[i] && y >= fy[i] && y < fy[i] + fh[i]) covered = 1
          if (!covered) { print px; exit }
        }
      }' "$frames")
    [[ -n $shown ]] || fail "the title bar of $name is hidden by the windows above it: $(cat "$frames")"
  done
}

press_edit_all_files
await_held ${#NAMES[@]}
check_places
if [[ -n $picture ]]; then
  xdotool mousemove 0 0
  sleep 1 # every terminal drawn
  import -window root "$picture" || fail "could not save the screen to $picture"
fi

# The second file's terminal closes and gives its place back; the second
# press holds every file again, in list order.
closed=$(find_window "$folder/${NAMES[1]}")
freed=${corner_of[$closed]}
xdotool windowactivate --sync "$closed" key Return
wait_until 30 window_gone "$folder/${NAMES[1]}" || fail "Enter did not close the terminal of ${NAMES[1]}"
first_round=" $(held_windows | tr '\n' ' ')"
press_edit_all_files
await_held $((2 * ${#NAMES[@]} - 1))
check_places
first_file_again=$(for window in $(find_windows "$folder/${NAMES[0]}"); do
  [[ $first_round == *" $window "* ]] || echo "$window"
done)
[[ -n $first_file_again && ${corner_of[$first_file_again]} == "$freed" ]] ||
  fail "the first terminal of the second press is at ${corner_of[$first_file_again]:-nowhere}, not at $freed, the place given back"

for window in $(held_windows); do
  xdotool windowactivate --sync "$window" key Return
done
wait_until 60 no_tool_processes || fail "Enter did not close the held terminals: $(tool_processes | wc -l) open"
for name in "${NAMES[@]}"; do
  [[ $(cat "$folder/$name") == "Not a video." ]] || fail "$name changed"
done
close_program
echo "held terminals: all checks passed"
