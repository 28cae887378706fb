#!/usr/bin/env bash
# Benchmark 5: from process start to the window shown, against the smallest
# Qt widget program built the same way.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
start_display
log "start-up to window shown, median of $runs (ms)"
minimal=$(median_of "$build/bench/startup_wait" "Minimal Qt window" "$build/bench/minimal_window")
quenlow=$(median_of "$build/bench/startup_wait" "Orvantis Quenlow" "$build/src/quenlow")
echo "minimal Qt window  $minimal"
echo "quenlow            $quenlow"
awk -v q="$quenlow" -v m="$minimal" 'BEGIN { printf "ratio              %.2f (target 1.5 or less)\n", q / m }'
