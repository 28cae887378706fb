#!/usr/bin/env bash
# Takes a picture of the real window under Xvfb and metacity while the tools
# it started rewrite a folder of large videos, each in its own xterm. The tools
# are paused as they start, then let run one by one to a different share of
# their work, as their terminals' logs show. Needs ImageMagick (import) besides
# the test packages.
#
#   batch_screenshot.sh <path to quenlow> <output png>
set -uo pipefail
quenlow=$1
output=$2
here=$(dirname "$0")
source "$here/xsession.sh"
source "$here/program.sh"

NAMES=("Birthday 2023.mp4" "Canal trip.mp4" "Drone over the fjord.mp4" "Ski holiday - day 1.mp4")
LOOPS=60 # copies of the clip per file: some 800 MB, so that the tools take a while

# Room for the window in the middle and a terminal in each corner.
SCREEN_WIDTH=1600
SCREEN_HEIGHT=760
export LC_ALL=C.UTF-8
start_session
export HOME=$scratch/home
folder=$HOME/Videos
mkdir -p "$folder" "$scratch/bin"
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=10" -f lavfi -i "sine=duration=10" \
  -c:v mpeg4 -q:v 1 -c:a aac "$scratch/clip.mp4" || fail "ffmpeg could not make the clip"
for name in "${NAMES[@]}"; do
  ffmpeg -nostdin -v error -stream_loop $((LOOPS - 1)) -i "$scratch/clip.mp4" -map 0 -c copy -f mp4 "$folder/$name" ||
    fail "ffmpeg could not make $name"
done

ln -s "$(command -v xterm)" "$scratch/bin/xterm"
start_program "$quenlow" "$scratch/bin"
choose_folder Videos
press_edit_all_files

# Pauses the tools as they come; true once all are there.
all_paused() {
  local started
  started=$(tools)
  [[ -n $started ]] && kill -STOP $started
  [[ $(wc -w <<<"$started") -eq ${#NAMES[@]} ]]
}
wait_until 60 all_paused || fail "not every tool started"
terminals_up() { [[ $(xdotool search --onlyvisible --name "^$folder/" | wc -l) -eq ${#NAMES[@]} ]]; }
wait_until 60 terminals_up || fail "not every terminal came up"

# frame_size WINDOW: width and height, frame included.
frame_size() {
  local left right top bottom WIDTH HEIGHT
  read -r left right top bottom <<<"$(frame_extents "$1")"
  eval "$(xdotool getwindowgeometry --shell "$1" | grep -E '^(WIDTH|HEIGHT)=')"
  echo $((WIDTH + left + right)) $((HEIGHT + top + bottom))
}
# What the terminal with this pid has shown of the progress, in percent.
shown_percent() {
  local shown
  shown=$(grep -ao '[0-9]*%' "$scratch"/cwd/Xterm.log.*."$1" | tail -n1)
  echo "${shown%\%}"
}
# metacity stacks terminals that come up together: deal them out to the
# corners, and let each tool run on to a larger share of its work.
percent=0
for i in "${!NAMES[@]}"; do
  terminal=$(find_window "$folder/${NAMES[i]}")
  read -r width height <<<"$(frame_size "$terminal")"
  xdotool windowmove "$terminal" $((i % 2 * (SCREEN_WIDTH - width))) $((i / 2 * (SCREEN_HEIGHT - height)))
  terminal_pid=$(xdotool getwindowpid "$terminal")
  tool=$(ps -o pid= --ppid "$terminal_pid")
  percent=$((percent + 20))
  kill -CONT $tool
  until ! kill -0 $tool 2>/dev/null || (($(shown_percent "$terminal_pid") + 0 >= percent)); do sleep 0.01; done
  kill -STOP $tool
done
xdotool mousemove 0 0
sleep 0.5 # let the terminals draw
import -window root "$output" || fail "import could not take the picture"
kill -CONT $(tools)
wait_until 300 no_tool_processes || fail "the tools did not end"
close_program
echo "wrote $output"
