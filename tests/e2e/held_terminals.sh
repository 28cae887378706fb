#!/usr/bin/env bash
# Terminals held open after a refusal, in the real window under Xvfb and
# metacity with real xterm: five files named .mp4 that are not videos, one
# press, run as an ordinary user under `ulimit -n 1024`. Each of the five terminals stays open at a place of its own: no two
# frames share a corner, every frame lies on the screen from its title bar
# down to the first line, and each title bar shows past the terminals above
# it. Enter then closes each.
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
press_edit_all_files

held_windows() {
  local name
  for name in "${NAMES[@]}"; do
    find_window "$folder/$name" || return 1
  done
}
all_held_and_framed() {
  local window
  windows=($(held_windows)) && [[ ${#windows[@]} -eq ${#NAMES[@]} ]] || return 1
  for window in "${windows[@]}"; do
    [[ -n $(frame_extents "$window") ]] || return 1
  done
}
wait_until 120 all_held_and_framed ||
  fail "not every refusal is held in a framed terminal: $(held_windows | wc -l) of ${#NAMES[@]}"
# Placed by now: the window manager frames a window where it puts it.
sleep 1

# frame WINDOW: its frame's left top width height, and the height of its title bar.
frame() {
  local left right top bottom x y width height
  read -r left right top bottom <<<"$(frame_extents "$1")"
  read -r x y <<<"$(client_origin "$1")"
  read -r width height <<<"$(xwininfo -id "$1" | awk '/^ *Width:/ {w = $2} /^ *Height:/ {h = $2} END {print w, h}')"
  echo $((x - left)) $((y - top)) $((width + left + right)) $((height + top + bottom)) "$top"
}

# The windows from the bottom of the stack to its top.
stacking=$(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/,//g')
frames=$scratch/frames
: >"$frames"
for window in $stacking; do
  # The frame's position is on the client window; the list names those.
  printf '%d %s\n' "$window" "$(frame "$window")" >>"$frames"
done

declare -A corner_of
for window in "${windows[@]}"; do
  read -r fx fy fw fh title <<<"$(frame "$window")"
  name=$(xdotool getwindowname "$window")
  echo "held: ${name##*/} frame at $fx,$fy, ${fw}x$fh, title bar $title px"
  corner_of[$fx,$fy]+="$name|"
done
for at in "${!corner_of[@]}"; do
  [[ ${corner_of[$at]} == *\|*\|* ]] && fail "terminals at one spot, $at: ${corner_of[$at]}"
done
[[ ${#corner_of[@]} -eq ${#NAMES[@]} ]] || fail "${#corner_of[@]} places for ${#NAMES[@]} terminals"

for window in "${windows[@]}"; do
  read -r fx fy fw fh title <<<"$(frame "$window")"
  name=$(xdotool getwindowname "$window")
  ((fx >= 0 && fy >= 0)) || fail "the title bar of $name starts off the screen, at $fx,$fy"
  ((fy + title + LINE_HEIGHT <= SCREEN_HEIGHT)) || fail "the first line of $name is below the screen: frame at $fx,$fy"
  ((fx + fw / 2 <= SCREEN_WIDTH)) || fail "most of the title bar of $name is right of the screen: frame at $fx,$fy"
  # A point along the middle of its title bar that no window above it covers.
  shown=$(awk -v id="$((window))" -v x="$fx" -v w="$fw" -v y="$((fy + title / 2))" '
    { ids[NR] = $1; fx[NR] = $2; fy[NR] = $3; fw[NR] = $4; fh[NR] = $5; if ($1 == id) own = NR }
    END {
      for (px = x; px < x + w; px += 2) {
        covered = 0
        for (i = own + 1; i <= NR; i++)
          if (px >= fx[i] && px < fx[i] + fw[i] && y >= fy[i] && y < fy[i] + fh[i]) covered = 1
        if (!covered) { print px; exit }
      }
    }' "$frames")
  [[ -n $shown ]] || fail "the title bar of $name is hidden by the terminals above it: $(cat "$frames")"
done

if [[ -n $picture ]]; then
  xdotool mousemove 0 0
  sleep 1 # every terminal drawn
  import -window root "$picture" || fail "could not save the screen to $picture"
fi

for window in "${windows[@]}"; do
  xdotool windowactivate --sync "$window" key Return
done
wait_until 60 no_tool_processes || fail "Enter did not close the held terminals: $(tool_processes | wc -l) open"
for name in "${NAMES[@]}"; do
  [[ $(cat "$folder/$name") == "Not a video." ]] || fail "$name changed"
done
close_program
echo "held terminals: all checks passed"
