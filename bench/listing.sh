#!/usr/bin/env bash
# Benchmark 3: a folder of 100,000 entries, half of them .mp4, listed into the
# window's list, against find.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
dir=$work/listing
if [[ ! -d $dir ]]; then
  mkdir -p "$dir.tmp"
  (cd "$dir.tmp" && seq -f 'clip%06g.mp4' 0 49999 | xargs touch && seq -f 'note%06g.txt' 0 49999 | xargs touch)
  mv "$dir.tmp" "$dir"
fi
log "listing 100,000 entries (50,000 .mp4)"
QT_QPA_PLATFORM=offscreen "$build/bench/list_harness" "$dir"
QT_QPA_PLATFORM=offscreen hyperfine --runs "$runs" --warmup 1 --export-csv "$work/listing.csv" \
  "find $dir -maxdepth 1 -iname '*.mp4'" \
  "$build/bench/list_harness $dir" >/dev/null
hyperfine_table "$work/listing.csv"
