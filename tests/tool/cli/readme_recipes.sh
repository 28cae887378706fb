#!/usr/bin/env bash
# The README's recipes for many files and many machines, run exactly as the
# README prints them, by an ordinary user, on a folder of clips made by ffmpeg
# whose names hold a blank, a newline, bytes that are not UTF-8 and an upper
# case extension. `quenlow-mp4box` is the built tool under the name the
# package installs it as; other machines are folders reached through a
# stand-in for ssh. Every clip must end up rewritten once: moov before mdat,
# and ffprobe reading the same packets as before.
#
#   readme_recipes.sh MP4BOX
set -euo pipefail

tool=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
readme=$root/README.md
# shellcheck source=../../e2e/videos.sh
. "$root/tests/e2e/videos.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The recipe's one command line: the fenced block right after the README's
# marker `<!-- recipe NAME: … -->`.
recipe_line() {
  awk -v name="$1" '
    $0 ~ "^<!-- recipe " name ":" { marked = 1; next }
    marked && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }
    marked && !inside && NF { exit }' "$readme"
}

# packets FILE: every packet as ffprobe reads it, grouped by stream: a new
# layout may interleave the streams differently, nothing else may change. A
# packet with side data spans two lines, joined here.
packets() {
  ffprobe -v error -show_data_hash MD5 \
    -show_entries packet=stream_index,pts,dts,duration,size,flags,data_hash -of compact "$1" |
    awk '/^packet[|]/ { if (line != "") print line; line = $0; next }
         { line = line $0 }
         END { if (line != "") print line }' |
    sort -s -t'|' -k2,2
}

names=(
  "plain.mp4"
  "with space.mp4"
  $'caf\xe9.mp4'
  $'two\nlines.mp4'
  "Sub folder/LOUD.MP4"
  $'Sub folder/-dash \xff.mp4'
)

# The originals, each with the packets ffprobe reads in it.
mkdir -p "$work/originals/Sub folder"
for i in "${!names[@]}"; do
  original=$work/originals/${names[i]}
  make_video "$original" 1 $((300 + 100 * i))
  [[ $(movie_layout "$original") == "mdat first" ]] || { echo "ffmpeg did not write moov at the end" >&2; exit 1; }
  packets "$original" >"$work/originals/$i.packets"
done

# The tool as the package names it, logging where each run happened.
mkdir -p "$work/bin"
cp "$tool" "$work/bin/mp4box"
cat >"$work/bin/quenlow-mp4box" <<EOF
#!/bin/sh
echo "\${FAKE_HOST:-here}" >>'$work/calls'
exec '$work/bin/mp4box' "\$@"
EOF
cp "$here/ssh-to-a-folder" "$work/bin/ssh"
chmod 0755 "$work/bin/quenlow-mp4box" "$work/bin/ssh"

run_as_user=()
if [[ $(id -u) -eq 0 ]]; then
  run_as_user=("$root/tests/support/as-ordinary-user")
  read -r uid gid < <("${run_as_user[0]}" --ids)
fi

# check_recipe NAME WHERE: runs the recipe; WHERE says which runs of the
# tool are right: "here", "here or away" (at least one away), or "away".
check_recipe() {
  local name=$1 where=$2 line home status=0 i file
  line=$(recipe_line "$name")
  if [[ -z $line || $line == *$'\n'* ]]; then
    fail "$name: the README holds no one-line recipe under <!-- recipe $name: -->"
    return
  fi
  echo "== $name: $line"

  home=$work/$name/home
  mkdir -p "$home" "$work/$name/remotes"
  cp -a "$work/originals" "$home/Videos"
  rm -f "$home/Videos/"*.packets "$work/calls"
  : >"$work/calls"
  printf 'remotes=%q\nremote_path=%q\n' "$work/$name/remotes" "$work/bin:/usr/bin:/bin" >"$work/bin/ssh.conf"
  [[ ${#run_as_user[@]} -eq 0 ]] || chown -R "$uid:$gid" "$work/$name" "$work/calls"
  chmod 0755 "$work"

  (cd "$home" && "${run_as_user[@]}" env -i HOME="$home" PATH="$work/bin:/usr/bin:/bin" bash -c "$line") ||
    status=$?
  ((status == 0)) || fail "$name: ended with status $status"

  for i in "${!names[@]}"; do
    file=$home/Videos/${names[i]}
    if [[ ! -f $file ]]; then
      fail "$name: $(printf %q "${names[i]}") is gone"
      continue
    fi
    [[ $(movie_layout "$file") == "moov first" ]] || fail "$name: $(printf %q "${names[i]}") was not rewritten"
    cmp -s <(packets "$file") "$work/originals/$i.packets" ||
      fail "$name: ffprobe reads other packets in $(printf %q "${names[i]}")"
  done
  local left
  left=$(find "$home/Videos" -mindepth 1 -printf . | wc -c)
  ((left == ${#names[@]} + 1)) || fail "$name: the folder holds $left entries, not the clips and their subfolder"
  [[ -z $(find "$work/$name/remotes" -iname '*.mp4*' -print -quit) ]] ||
    fail "$name: copies were left on the other machines"

  local runs away
  runs=$(wc -l <"$work/calls")
  away=$(grep -cv '^here$' "$work/calls" || true)
  ((runs == ${#names[@]})) || fail "$name: the tool ran $runs times for ${#names[@]} files"
  case $where in
    here) ((away == 0)) || fail "$name: the tool ran on another machine" ;;
    "here or away") ((away > 0)) || fail "$name: the tool never ran on another machine" ;;
    away) ((away == runs)) || fail "$name: the tool ran here, not on the other machines" ;;
  esac
}

check_recipe xargs here
check_recipe parallel here
check_recipe shared-folder "here or away"
check_recipe copied away

((failures == 0)) || { echo "$failures failures" >&2; exit 1; }
echo "every recipe rewrote every clip"
