#!/usr/bin/env bash
# The .deb as a user meets it. Builds the package from the build tree, checks
# what it holds and declares, unpacks it into a folder that only root may
# write, and runs the unpacked program there as an ordinary user under Xvfb
# and metacity: a folder of real MP4 files is chosen and "Edit all files"
# pressed. Every file must come out rewritten, the tool file must go to the
# user's runtime folder (never beside the program) and be gone after close.
# The installed tool command, quenlow-mp4box, must answer and rewrite a clip.
#
#   deb.sh <build folder>
#
# Run as root (as CI does): dropping to an ordinary user needs it.
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
as_user=$here/../support/as-ordinary-user
source "$here/../e2e/xsession.sh"
source "$here/../e2e/videos.sh"
source "$here/../e2e/program.sh"
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root to unpack as root and run as another user"; exit 77; }
export LC_ALL=C.UTF-8

APP_ID=org.orvantis.Quenlow
NAMES=("Holiday 2024.mp4" "Ærø.mp4" "clip.MP4")

# --- Build ------------------------------------------------------------------
cmake --build "$build" --target package >"$scratch/package.log" 2>&1 ||
  fail "the package did not build: $(tail -n 20 "$scratch/package.log")"
debs=("$build"/quenlow_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one quenlow_*.deb in $build, found: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"

# --- What it holds ----------------------------------------------------------
expected_files="./usr/bin/quenlow
./usr/bin/quenlow-mp4box
./usr/share/applications/$APP_ID.desktop
./usr/share/doc/quenlow/changelog.Debian.gz
./usr/share/doc/quenlow/copyright
./usr/share/icons/hicolor/32x32/apps/$APP_ID.png
./usr/share/man/man1/quenlow-mp4box.1.gz
./usr/share/man/man1/quenlow.1.gz
./usr/share/metainfo/$APP_ID.metainfo.xml"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[[ $files == "$expected_files" ]] || fail "the package holds other files than the program's:
$files"

# Unpacked into a folder that only root may write, but anyone may enter.
unpacked=$scratch/unpacked
mkdir -m 755 "$unpacked"
dpkg-deb -x "$deb" "$unpacked" || fail "dpkg-deb -x failed"
chmod 755 "$scratch"
program=$unpacked/usr/bin/quenlow
tool_command=$unpacked/usr/bin/quenlow-mp4box
[[ $(stat -c %U "$unpacked/usr/bin") == root && $(stat -c %a "$unpacked/usr/bin") == 755 ]] ||
  fail "usr/bin is not root's: $(stat -c '%U %a' "$unpacked/usr/bin")"

for binary in "$program" "$tool_command"; do
  file "$binary" | grep -q ', stripped' || fail "$binary is not stripped: $(file "$binary")"
done
for gz in "$unpacked/usr/share/doc/quenlow/changelog.Debian.gz" "$unpacked/usr/share/man/man1/quenlow.1.gz" \
  "$unpacked/usr/share/man/man1/quenlow-mp4box.1.gz"; do
  gzip -t "$gz" || fail "$gz is not gzip"
  # gzip -n: no name of the source (flag bit 3) and no time stamp.
  header=$(od -An -v -tx1 -N 8 "$gz" | tr -d ' \n')
  ((16#${header:6:2} & 8)) && fail "$gz keeps the source's name"
  [[ ${header:8:8} == 00000000 ]] || fail "$gz keeps a time stamp: ${header:8:8}"
done
zcat "$unpacked/usr/share/doc/quenlow/changelog.Debian.gz" | head -n1 |
  grep -qF "quenlow ($(dpkg-deb -f "$deb" Version))" || fail "the changelog is not for this version"

# --- What it declares -------------------------------------------------------
[[ $(dpkg-deb -f "$deb" Section) == video ]] || fail "section: $(dpkg-deb -f "$deb" Section)"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "no maintainer"
[[ $(dpkg-deb -f "$deb" Description | wc -l) -gt 2 ]] || fail "the description has no long part"
depends=$(dpkg-deb -f "$deb" Depends)
# Every library the program and the tool load, and Qt's X11 platform plugin,
# which the program loads at run time, come from a package it depends on.
needed=$(for binary in "$program" "$tool_command"; do
  libraries=$(ldd "$binary")
  objdump -p "$binary" | awk '/NEEDED/ {print $2}' | while read -r name; do
    awk -v name="$name" '$1 == name && $3 ~ /^\// {print $3}' <<<"$libraries"
  done
done | sort -u)
[[ -n $needed ]] || fail "ldd finds none of the program's libraries"
plugin=$(find /usr/lib/*/qt6/plugins/platforms -name libqxcb.so 2>/dev/null | head -n1)
[[ -n $plugin ]] || fail "Qt's xcb plugin is not on this machine"
for library in $needed $plugin; do
  owner=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null | head -n1 | cut -d: -f1)
  [[ -z $owner ]] && owner=$(dpkg -S "$library" 2>/dev/null | head -n1 | cut -d: -f1)
  [[ -n $owner ]] || fail "no package owns $library"
  tr ',|' '\n\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$owner" || fail "$library comes from $owner, which is not in Depends: $depends"
done

if apt-get install -s "$deb" >"$scratch/apt.log" 2>&1; then
  grep -q '^Inst quenlow ' "$scratch/apt.log" || fail "apt-get would not install it: $(cat "$scratch/apt.log")"
  echo "apt-get install -s resolves its dependencies"
elif apt-get update -qq >"$scratch/apt-update.log" 2>&1 && apt-get install -s "$deb" >"$scratch/apt.log" 2>&1; then
  grep -q '^Inst quenlow ' "$scratch/apt.log" || fail "apt-get would not install it: $(cat "$scratch/apt.log")"
  echo "apt-get install -s resolves its dependencies (after apt-get update)"
elif grep -qiE 'temporary failure|could not resolve|failed to fetch|network' "$scratch/apt-update.log"; then
  echo "SKIPPED the apt-get install -s check: its dependencies are not all installed here and apt-get update cannot reach the network"
else
  fail "apt-get cannot install it: $(cat "$scratch/apt.log")"
fi

entry=$unpacked/usr/share/applications/$APP_ID.desktop
# Clean: no error, and no warning or hint either.
validated=$(desktop-file-validate "$entry" 2>&1) && [[ -z $validated ]] ||
  fail "desktop-file-validate finds fault with the entry: $validated"
# A file manager's Open With hands MP4 files over; folders it keeps for itself.
grep -qx 'Exec=quenlow %F' "$entry" && grep -qx 'MimeType=video/mp4;' "$entry" && grep -qx "Icon=$APP_ID" "$entry" &&
  grep -qx 'Categories=AudioVideo;Video;' "$entry" && grep -q '^Comment=.' "$entry" ||
  fail "the desktop entry lacks Exec with files, MimeType, Icon, Categories or Comment: $(cat "$entry")"
appstreamcli validate --no-net "$unpacked/usr/share/metainfo/$APP_ID.metainfo.xml" >"$scratch/appstream.log" 2>&1 ||
  fail "appstreamcli refuses the metainfo: $(cat "$scratch/appstream.log")"

lintian --fail-on error "$deb" >"$scratch/lintian.log" 2>&1 || fail "lintian finds errors: $(cat "$scratch/lintian.log")"
echo "lintian: $(grep -c '^E:' "$scratch/lintian.log") errors, $(grep -c '^W:' "$scratch/lintian.log") warnings"
grep '^[EW]:' "$scratch/lintian.log"
# The manual pages, the tool's new one among them, as man renders them.
grep -E '^[EWI]: .*manpage' "$scratch/lintian.log" && fail "lintian finds fault with a manual page"

# --- Run as an ordinary user ------------------------------------------------
read -r uid gid <<<"$("$as_user" --ids)"
start_session
user_home=$scratch/home
user_runtime=$scratch/user-runtime
mkdir -m 700 "$user_home" "$user_runtime" "$scratch/bin"
folder=$user_home/Zoo
mkdir "$folder"
for i in "${!NAMES[@]}"; do
  file=$folder/${NAMES[i]}
  make_video "$file" 1 $((300 + 100 * i)) || fail "ffmpeg could not make $file"
  stream_digest "$file" >"$scratch/digest.$i" || fail "ffmpeg cannot read $file"
done
chown -R "$uid:$gid" "$user_home" "$user_runtime"
for i in "${!NAMES[@]}"; do inodes[i]=$(stat -c %i "$folder/${NAMES[i]}"); done

tool_file=$user_runtime/quenlow/mp4box
printf '%s\n' "$tool_file" >"$scratch/tool.pattern"
exit_hooks+=(end_tools)
# No terminal on PATH: the tools run unseen.
"$as_user" env -u XDG_CACHE_HOME HOME="$user_home" XDG_RUNTIME_DIR="$user_runtime" PATH="$scratch/bin" \
  "$program" >"$scratch/quenlow.log" 2>&1 &
quenlow_pid=$!
started_pids+=($quenlow_pid)
form=$(await_window "$FORM_TITLE") || exit 1
[[ $(stat -c %u /proc/$quenlow_pid) == "$uid" ]] || fail "the program does not run as the ordinary user"

choose_folder Zoo
press_edit_all_files
replaced() { [[ $(stat -c %i "$folder/${NAMES[$1]}") != "${inodes[$1]}" ]]; }
batch_ended() {
  local i
  for i in "${!NAMES[@]}"; do replaced "$i" || return 1; done
  no_tool_processes
}
wait_until 120 batch_ended || {
  [[ -n $(find_window "$ERROR_BOX_TITLE") ]] && save_screenshot "$scratch/error.png"
  fail "the tools did not rewrite every file: $(ls -l "$folder"; ls -la "$user_runtime")"
}
[[ -f $tool_file && -x $tool_file ]] || fail "no tool file in the runtime folder while the window is open"
[[ $(stat -c '%u %a' "$user_runtime/quenlow") == "$uid 700" ]] ||
  fail "the runtime quenlow folder: $(stat -c '%u %a' "$user_runtime/quenlow")"
[[ $(ls -A "$unpacked/usr/bin" | tr '\n' ' ') == "quenlow quenlow-mp4box " ]] ||
  fail "something was written beside the program: $(ls -A "$unpacked/usr/bin")"
[[ -e $user_home/.cache/quenlow ]] && fail "the cache was used although the runtime folder is there"
close_program
[[ -e $tool_file ]] && fail "the tool file is still there after the window closed"

for i in "${!NAMES[@]}"; do
  file=$folder/${NAMES[i]}
  [[ $(movie_layout "$file") == "moov first" ]] || fail "not moov first: $file"
  stream_digest "$file" | cmp -s - "$scratch/digest.$i" || fail "the packets of $file changed"
  [[ $(stat -c %u "$file") == "$uid" ]] || fail "$file changed owner"
done
# --- The tool as a command, as an ordinary user --------------------------------
run_tool() { "$as_user" env HOME="$user_home" "$tool_command" "$@"; }
usage=$(run_tool -h) || fail "quenlow-mp4box -h fails: $usage"
grep -q -- '-inter' <<<"$usage" && grep -q -- '-out' <<<"$usage" || fail "quenlow-mp4box -h shows no usage: $usage"
[[ $(run_tool -version) == "mp4box $(dpkg-deb -f "$deb" Version | cut -d- -f1)" ]] ||
  fail "quenlow-mp4box -version says: $(run_tool -version)"
run_tool -no-such-option >/dev/null 2>&1
[[ $? -eq 2 ]] || fail "a wrong option does not end quenlow-mp4box with status 2"
clip=$user_home/by-hand.mp4
make_video "$clip" 1 700 || fail "ffmpeg could not make $clip"
stream_digest "$clip" >"$scratch/digest.by-hand" || fail "ffmpeg cannot read $clip"
chown "$uid:$gid" "$clip"
[[ $(movie_layout "$clip") == "mdat first" ]] || fail "the clip starts out $(movie_layout "$clip")"
run_tool -inter 0.5 "$clip" >"$scratch/tool-command.log" 2>&1 ||
  fail "quenlow-mp4box did not rewrite the clip: $(cat "$scratch/tool-command.log")"
[[ $(movie_layout "$clip") == "moov first" ]] || fail "quenlow-mp4box left the clip $(movie_layout "$clip")"
stream_digest "$clip" | cmp -s - "$scratch/digest.by-hand" || fail "quenlow-mp4box changed the clip's packets"
[[ $(stat -c %u "$clip") == "$uid" ]] || fail "the clip changed owner"
echo "package: all checks passed"
