#!/usr/bin/env bash
# "Edit all files" pressed once on a folder of 600 small clips (moov at the
# end) and one file that is not a video, in the real window under Xvfb at its
# default limit of clients, with metacity and each tool in an xterm:
# - at no moment are there more than N + 2 terminals (N = the online
#   processors, at least 2: the tools run at once; one more is the refusal
#   held open, one more a terminal that is closing);
# - the window ends with every row's accessible description giving its
#   file's result, and Label2 the totals;
# - every clip holds the same packets as before, moov first, and nothing else
#   is left in the folder.
# It saves a picture of the window at the end to big_batch.png.
#
#   big_batch.sh <path to quenlow>
set -uo pipefail
quenlow=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/xsession.sh"
source "$here/videos.sh"
source "$here/program.sh"
failure_screenshot=$PWD/big_batch-failure.png
screenshot=$PWD/big_batch.png
rm -f "$failure_screenshot" "$screenshot"

CLIPS=600
KINDS=6 # distinct clips; the folder holds copies of them
BROKEN=Broken.mp4
LIMIT=$(batch_limit)

export LC_ALL=C.UTF-8
start_session
start_accessibility
export HOME=$scratch/home
folder=$HOME/Zoo
originals=$scratch/originals
mkdir -p "$folder" "$scratch/bin"
make_originals "$originals" "$KINDS" 3 || fail "ffmpeg could not make or read the clips"
[[ $(movie_layout "$originals/0.mp4") == "mdat first" ]] || fail "ffmpeg did not put moov at the end"
# A copy's digest from before is its original's.
names=()
for ((i = 1; i <= CLIPS; i++)); do
  printf -v name 'clip %04d.mp4' "$i"
  names+=("$name")
  cp "$originals/$((i % KINDS)).mp4" "$folder/$name" || fail "cannot copy $name"
done
echo "Not a video." >"$folder/$BROKEN"
ln -s "$(command -v xterm)" "$scratch/bin/xterm"

# terminal_count: the xterms showing a tool of this program's.
terminal_count() {
  local pid count=0
  for pid in $(pgrep -x xterm); do
    grep -qsxzF -f "$scratch/tool.pattern" "/proc/$pid/cmdline" && ((count++))
  done
  echo "$count"
}
sample_terminals() {
  while true; do
    terminal_count
    sleep 0.2
  done >"$scratch/terminal_counts"
}

start_program "$quenlow" "$scratch/bin"
choose_folder Zoo
sample_terminals &
sampler_pid=$!
started_pids+=($sampler_pid)
press_edit_all_files
pressed_at=$SECONDS

# Read now and then only: every reading takes the processors from the batch.
final="$((CLIPS + 1)) files: $CLIPS rewritten · 1 refused"
until status_line_is "$final"; do
  ((SECONDS - pressed_at < 1500)) || fail "after $((SECONDS - pressed_at)) s Label2 reads \"$(status_line)\""
  sleep 3
done
echo "the batch took about $((SECONDS - pressed_at)) s"

# The refusal is held open with its reason until Enter.
held=$(find_windows "$folder/$BROKEN")
[[ $(wc -w <<<"$held") -eq 1 ]] || fail "$(wc -w <<<"$held") terminals for $BROKEN are open"
xdotool windowactivate --sync "$held" key Return
wait_until 60 no_tool_processes || fail "$(tool_processes | wc -l) tools or terminals are still there"
# Its terminal wraps long lines: read its log as one line.
grep -lF "$folder/$BROKEN" "$scratch"/cwd/Xterm.log.* | xargs cat | tr '\r\n' '  ' | tr -s ' ' |
  grep -q "mp4box: $folder/$BROKEN: not an MP4 file.*; nothing was changed Press Enter to close this window." ||
  fail "no terminal showed why $BROKEN was refused"
kill "$sampler_pid" && wait "$sampler_pid" 2>/dev/null
forget_pid "$sampler_pid"
most=$(sort -n "$scratch/terminal_counts" | tail -n1)
echo "at most $most terminals at once in $(wc -l <"$scratch/terminal_counts") samples; N = $LIMIT"
((most >= 1)) || fail "no terminal was ever seen"
((most <= LIMIT + 2)) || fail "$most terminals at once, more than $LIMIT + 2"

row_states >"$scratch/rows" || fail "the rows cannot be read"
{
  printf '%s\trefused\n' "$folder/$BROKEN"
  for name in "${names[@]}"; do printf '%s\trewritten\n' "$folder/$name"; done
} | diff - "$scratch/rows" >"$scratch/rows.diff" || fail "rows differ from what was expected: $(head -20 "$scratch/rows.diff")"
save_screenshot "$screenshot"
close_program
[[ -e $tool_file ]] && fail "the tool file is still there after the window closed"

[[ $(cat "$folder/$BROKEN") == "Not a video." ]] || fail "$BROKEN changed"
[[ $(ls -A "$folder" | wc -l) -eq $((CLIPS + 1)) ]] || fail "the folder holds more: $(ls -A "$folder" | grep -v '^clip ')"
# Every clip against its original's digest. Equal bytes have equal packets
# and layout: each distinct content of a kind of clip is judged once.
declare -A judged
i=0
while read -r hash _; do
  name=${names[i]}
  kind=$(((i + 1) % KINDS))
  ((i++))
  [[ -n ${judged[$kind.$hash]:-} ]] && continue
  [[ $(movie_layout "$folder/$name") == "moov first" ]] || fail "not moov first: $name"
  stream_digest "$folder/$name" | cmp -s - "$originals/$kind.digest" || fail "the packets of $name changed"
  judged[$kind.$hash]=1
done < <(cd "$folder" && md5sum -- "${names[@]}")
((i == CLIPS)) || fail "only $i clips could be read"
echo "judged ${#judged[@]} distinct rewritten clips"
echo "big batch: all checks passed"
