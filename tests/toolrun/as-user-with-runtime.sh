#!/usr/bin/env bash
# Runs a tool run test as an ordinary user, who may not write the test
# program's folder (root's), with a private runtime folder of its own: the tool
# file then lives in $XDG_RUNTIME_DIR/quenlow. Afterwards that folder must be
# there, the user's and 0700, with no tool file left in it.
#
#   as-user-with-runtime.sh PROGRAM [ARGUMENT...]
set -uo pipefail
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root to run as another user"; exit 77; }
as_user=$(dirname "$0")/../support/as-ordinary-user
program=$1
shift
read -r uid gid <<<"$("$as_user" --ids)"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
runtime=$home/runtime
mkdir -m 700 "$runtime"
chown -R "$uid:$gid" "$home"

"$as_user" env -u XDG_CACHE_HOME HOME="$home" XDG_RUNTIME_DIR="$runtime" "$program" "$@" || exit 1
[[ $(stat -c '%u %a' "$runtime/quenlow" 2>&1) == "$uid 700" ]] ||
  { echo "FAIL: the runtime folder was not used: $(ls -la "$runtime")"; exit 1; }
[[ ! -e $runtime/quenlow/mp4box ]] || { echo "FAIL: the tool file was left in $runtime/quenlow"; exit 1; }
