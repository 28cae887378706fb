#!/usr/bin/env bash
# The window read through accessibility (AT-SPI), as a screen reader reads it,
# with no hook in the program: after two folders are chosen in the real dialog,
# every row of the list is there in order, rows scrolled out of view too, each
# with its description, and Label2's text is read.
#
#   a11y_rows.sh <path to quenlow>
set -uo pipefail
quenlow=$1
here=$(dirname "$0")
source "$here/xsession.sh"
source "$here/videos.sh"
source "$here/program.sh"
failure_screenshot=$PWD/a11y_rows-failure.png
rm -f "$failure_screenshot"

# Listed as the user reads them: by name without regard to case.
VIDEOS=("apple.mp4" "Banana split.mp4" "_cherry.mp4" "Ærø på tur.MP4")
MANY=600 # names only: far more rows than the list shows at once

export LC_ALL=C.UTF-8
start_session
start_accessibility
export HOME=$scratch/home
# No folder around home starts with a Z, so typing cannot land elsewhere.
mkdir -p "$HOME/Zoo" "$HOME/Zulu" "$scratch/bin"
expected=()
for i in "${!VIDEOS[@]}"; do
  make_video "$HOME/Zoo/${VIDEOS[i]}" 1 $((300 + 100 * i)) || fail "ffmpeg could not make ${VIDEOS[i]}"
  expected+=("$HOME/Zoo/${VIDEOS[i]}")
done
for ((i = 1; i <= MANY; i++)); do
  printf -v name 'clip %04d.mp4' "$i"
  : >"$HOME/Zulu/$name"
  expected+=("$HOME/Zulu/$name")
done

start_program "$quenlow" "$scratch/bin"
status_line_is "Quenlow · made by Orvantis" || fail "Label2 reads \"$(status_line)\""
row_states >"$scratch/rows.empty" || fail "the empty list cannot be read"
[[ ! -s $scratch/rows.empty ]] || fail "rows before a folder was chosen: $(cat "$scratch/rows.empty")"

choose_folder Zoo
choose_folder Zulu
started=$SECONDS
row_states >"$scratch/rows" || fail "the rows cannot be read"
echo "read ${#expected[@]} rows in about $((SECONDS - started)) s"
cut -f1 "$scratch/rows" >"$scratch/names"
printf '%s\n' "${expected[@]}" | diff - "$scratch/names" >"$scratch/names.diff" ||
  fail "the rows' names differ from the files in order: $(head -20 "$scratch/names.diff")"
# Every row has a description field; today's program describes no row.
awk -F'\t' 'NF != 2 || $2 != ""' "$scratch/rows" >"$scratch/described"
[[ ! -s $scratch/described ]] || fail "rows read with other descriptions: $(head -5 "$scratch/described")"

close_program
echo "a11y rows: all checks passed"
