#!/usr/bin/env bash
# Benchmark 4: 200 small files, from the press of "Edit all files" until every
# file is rewritten, against a shell loop that starts the tool on every file
# at once and waits. Headless, without a terminal emulator.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
dir=$work/batch
if [[ ! -d $dir ]]; then
  mkdir -p "$dir.tmp"
  ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 \
    -f lavfi -i sine=duration=2 -c:v libx264 -preset ultrafast -c:a aac "$work/small.mp4"
  for i in $(seq -w 1 200); do cp "$work/small.mp4" "$dir.tmp/file$i.mp4"; done
  mv "$dir.tmp" "$dir"
fi
log "batch of 200 small files"
empty_path=$(mktemp -d)  # no terminal emulator on PATH: the tools start directly
env PATH="$empty_path" QT_QPA_PLATFORM=offscreen "$build/bench/batch_harness" "$dir"
PATH="$empty_path" QT_QPA_PLATFORM=offscreen "$(command -v hyperfine)" --runs "$runs" --warmup 1 --shell=/bin/bash \
  --export-csv "$work/batch.csv" \
  "for f in $dir/*.mp4; do $build/tool/cli/mp4box -inter 0.5 \"\$f\" >/dev/null & done; wait" \
  "$build/bench/batch_harness $dir" >/dev/null
hyperfine_table "$work/batch.csv"
