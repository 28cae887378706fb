#!/usr/bin/env bash
# Closing, and the tool file's place, as an ordinary desktop user meets them:
# the real window under Xvfb and metacity, run by an unused uid (see
# tests/support/as-ordinary-user) under `ulimit -n 1024`, with a home and a
# runtime folder of that user's own. Stand-in terminals on the program's PATH
# record each start and then run the tool, or fail, as the mode needs.
#
#   close_as_user.sh <path to quenlow> question|yes-failing|swapped-parent|killed-window
#
# question:       the question about waiting files stays up while more files
#                 are done than could have been at work when it came; Esc
#                 keeps the window, the batch ends, and the close deletes the
#                 tool file.
# yes-failing:    every terminal fails; Yes while the first ones are still
#                 starting: no terminal starts after the answer, not even a
#                 second try, and no file is touched.
# swapped-parent: the program's folder lies in a folder anyone may write
#                 (0777, not sticky). While a slow terminal starts, another
#                 uid renames the program's folder away and puts its own
#                 mp4box in its place: it never runs, since the tool file went
#                 to the user's runtime folder; the file is rewritten.
# killed-window:  a window killed after its press leaves the tool file and a
#                 hidden new image cut short; the next window, never pressed,
#                 deletes both when it closes. A mp4box of the user's own
#                 beside the program stays through a window's close.
set -uo pipefail
quenlow=$1
mode=$2
here=$(dirname "$0")
source "$here/xsession.sh"
source "$here/videos.sh"
source "$here/program.sh"
[[ $mode == @(question|yes-failing|swapped-parent|killed-window) ]] || fail "unknown mode $mode"
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root to run as another user"; exit 77; }
failure_screenshot=$PWD/close_as_user-$mode-failure.png
rm -f "$failure_screenshot"

as_user=$here/../support/as-ordinary-user
read -r uid gid <<<"$("$as_user" --ids)"
LIMIT=$(batch_limit)
export LC_ALL=C.UTF-8
start_session

# The user reaches the scratch folder, root's, but owns only its own parts.
chmod 755 "$scratch"
user_home=$scratch/home
user_runtime=$scratch/user-runtime
folder=$user_home/Zoo
originals=$scratch/originals
mkdir -p "$folder" "$scratch/bin" "$scratch/cwd"
mkdir -m 700 "$user_runtime"
chmod 700 "$user_home"
# The terminals, run by the user, log their starts into a folder of the user's.
mkdir "$scratch/log"
chown "$uid:$gid" "$scratch/log"
terminal_log=$scratch/log/terminals
gate=$scratch/gate

# stand_in_terminal WAIT: an x-terminal-emulator on the program's PATH that
# logs its start, then runs WAIT (shell code), then what follows -e. The
# PATH holds nothing else: the script names what it runs in full.
stand_in_terminal() {
  cat >"$scratch/bin/x-terminal-emulator" <<EOF
#!/bin/bash
echo \$\$ >>'$terminal_log'
$1
while [[ \$# -gt 0 && \$1 != -e ]]; do shift; done
shift
exec "\$@"
EOF
  chmod 755 "$scratch/bin/x-terminal-emulator"
}

# clips COUNT: COUNT copies of one small clip in the user's folder Zoo.
clips() {
  local i name
  make_originals "$originals" 1 1 || fail "ffmpeg could not make or read the clips"
  names=()
  for ((i = 0; i < $1; i++)); do
    printf -v name 'clip %03d.mp4' "$i"
    names+=("$name")
    cp "$originals/0.mp4" "$folder/$name" || fail "cannot copy $name"
    inodes[i]=$(stat -c %i "$folder/$name")
  done
}

replaced() { [[ $(stat -c %i "$folder/${names[$1]}") != "${inodes[$1]}" ]]; }
rewritten_count() {
  local i count=0
  for ((i = 0; i < ${#names[@]}; i++)); do replaced "$i" && count=$((count + 1)); done
  echo "$count"
}
check_rewritten() {
  local file=$folder/${names[$1]}
  replaced "$1" || fail "${names[$1]} was not rewritten"
  [[ $(movie_layout "$file") == "moov first" ]] || fail "not moov first: $file"
  stream_digest "$file" | cmp -s - "$originals/0.digest" || fail "the packets of $file changed"
}
check_untouched() {
  ! replaced "$1" && cmp -s "$folder/${names[$1]}" "$originals/0.mp4" || fail "${names[$1]} was touched"
}

# start_user_program APP TOOL_FILE: the program copied into the folder APP
# (made beforehand), run as the user from $scratch/cwd with PATH $scratch/bin.
# TOOL_FILE is where its tool file must go. Sets quenlow_pid, form, tool_file.
start_user_program() {
  cp "$quenlow" "$1/quenlow" || fail "cannot copy $quenlow"
  chown -R "$uid:$gid" "$user_home" "$user_runtime" "$scratch/cwd" "$1"
  tool_file=$2
  printf '%s\n' "$tool_file" >"$scratch/tool.pattern"
  exit_hooks+=(end_tools)
  (cd "$scratch/cwd" && exec "$as_user" env -u XDG_CACHE_HOME HOME="$user_home" XDG_RUNTIME_DIR="$user_runtime" \
    PATH="$scratch/bin" /bin/bash -c 'ulimit -n 1024 && exec "$0"' "$1/quenlow") >"$scratch/quenlow.log" 2>&1 &
  quenlow_pid=$!
  started_pids+=($quenlow_pid)
  form=$(await_window "$FORM_TITLE") || exit 1
  wait_until 30 frame_is_centred "$form" 585 290 || fail "the window stays at $frame_at"
  [[ $(stat -c %u "/proc/$quenlow_pid") == "$uid" ]] || fail "the program does not run as the user"
}

# close_window: closes the window with nothing waiting: no question, exit 0.
close_window() {
  close_program
  [[ -z $(find_window "$ERROR_BOX_TITLE") ]] || fail "a box came at the close"
}

# ask: closes the window while files wait; the question comes. Sets box.
ask() {
  xdotool windowactivate --sync "$form" key --clearmodifiers alt+F4
  box=$(await_window "$ERROR_BOX_TITLE") || exit 1
}

terminals_started() { [[ -f $terminal_log ]] && wc -l <"$terminal_log" || echo 0; }

case $mode in
question)
  # A second per terminal: the batch takes many rounds of LIMIT files.
  stand_in_terminal '/usr/bin/sleep 1'
  clips $((LIMIT * 8))
  app=$scratch/app
  mkdir "$app"
  start_user_program "$app" "$app/mp4box"
  choose_folder Zoo
  press_edit_all_files
  wait_until 60 eval '(($(rewritten_count) > 0))' || fail "no file was rewritten"
  ask
  asked_at=$(rewritten_count)
  # More done than the LIMIT at work when the question came: new ones started.
  wait_until 60 eval '(($(rewritten_count) >= asked_at + LIMIT + 2))' ||
    fail "$(($(rewritten_count) - asked_at)) files done in 60 s while the question was up"
  [[ -n $(find_window "$ERROR_BOX_TITLE") ]] || fail "the question went away by itself"
  xdotool windowactivate --sync "$box" key --clearmodifiers Escape
  wait_until 30 window_gone "$ERROR_BOX_TITLE" || fail "Esc did not close the question"
  program_ended && fail "Esc closed the window"
  wait_until 300 eval '(($(rewritten_count) == ${#names[@]}))' || fail "$(rewritten_count) of ${#names[@]} done"
  [[ -x $tool_file ]] || fail "the tool file is not beside the program"
  wait_until 60 no_tool_processes || fail "tools still run"
  close_window
  [[ -e $tool_file ]] && fail "the tool file is still there after the window closed"
  for ((i = 0; i < ${#names[@]}; i++)); do check_rewritten "$i"; done
  ;;
yes-failing)
  # Each terminal fails once the gate is there, having run nothing.
  stand_in_terminal "until [[ -e '$gate' ]]; do /usr/bin/sleep 0.1; done; exit 1"
  clips $((LIMIT + 10))
  app=$scratch/app
  mkdir "$app"
  start_user_program "$app" "$app/mp4box"
  choose_folder Zoo
  press_edit_all_files
  wait_until 60 eval '(($(terminals_started) == LIMIT))' || fail "$(terminals_started) terminals started"
  sleep 1
  (($(terminals_started) == LIMIT)) || fail "$(terminals_started) terminals for a limit of $LIMIT"
  ask
  xdotool windowactivate --sync "$box" key --clearmodifiers alt+y
  wait_until 30 window_gone "$FORM_TITLE" || fail "Yes did not close the window"
  touch "$gate"
  wait_until 30 program_ended || fail "the program still runs after Yes"
  wait "$quenlow_pid"
  status=$?
  forget_pid "$quenlow_pid"
  ((status == 0)) || fail "exit code $status; log: $(cat "$scratch/quenlow.log")"
  sleep 2
  (($(terminals_started) == LIMIT)) || fail "$(($(terminals_started) - LIMIT)) terminals started after Yes"
  for ((i = 0; i < ${#names[@]}; i++)); do check_untouched "$i"; done
  ;;
swapped-parent)
  # Two seconds to start: time for the swap.
  stand_in_terminal '/usr/bin/sleep 2'
  clips 1
  open=$scratch/open
  app=$open/app
  mkdir -m 777 "$open"
  chmod 777 "$open" # not sticky
  mkdir "$app"
  mkdir -m 777 "$scratch/marks"
  # Another user's mp4box: it leaves a mark, as it could do anything else.
  cat >"$scratch/foreign-mp4box" <<EOF
#!/bin/sh
echo "ran as \$(/usr/bin/id -u)" >'$scratch/marks/foreign'
EOF
  chmod 755 "$scratch/foreign-mp4box"
  start_user_program "$app" "$user_runtime/quenlow/mp4box"
  choose_folder Zoo
  press_edit_all_files
  wait_until 30 eval '(($(terminals_started) == 1))' || fail "no terminal started"
  other_uid=$((uid + 1))
  other_gid=$((gid + 1))
  ! getent passwd "$other_uid" >/dev/null || fail "uid $other_uid is in use"
  QUENLOW_TEST_UID=$other_uid QUENLOW_TEST_GID=$other_gid "$as_user" /bin/sh -c \
    'mv "$1/app" "$1/app.gone" && mkdir "$1/app" && cp "$2" "$1/app/mp4box"' swap "$open" "$scratch/foreign-mp4box" ||
    fail "the other user could not swap the folder"
  wait_until 60 eval 'replaced 0 || [[ -e $scratch/marks/foreign ]]' || fail "neither tool ran"
  [[ -e $scratch/marks/foreign ]] && fail "the other user's mp4box ran: $(cat "$scratch/marks/foreign")"
  check_rewritten 0
  [[ -e $open/app.gone/mp4box ]] && fail "the tool file was written into the program's folder"
  wait_until 60 no_tool_processes || fail "the tool still runs"
  close_window
  [[ -e $tool_file ]] && fail "the tool file is still there after the window closed"
  [[ -e $scratch/marks/foreign ]] && fail "the other user's mp4box ran: $(cat "$scratch/marks/foreign")"
  ;;
killed-window)
  clips 1
  app=$scratch/app
  mkdir "$app"
  # No terminal on PATH: the tool runs unseen.
  start_user_program "$app" "$app/mp4box"
  choose_folder Zoo
  press_edit_all_files
  wait_until 60 replaced 0 || fail "the file was not rewritten"
  [[ -x $tool_file ]] || fail "the tool file is not beside the program"
  wait_until 60 no_tool_processes || fail "the tool still runs"
  kill -KILL "$quenlow_pid"
  wait "$quenlow_pid" 2>/dev/null
  forget_pid "$quenlow_pid"
  # What a write cut short by the kill leaves: a new image under a hidden name.
  leftover=$app/.mp4box-Kq3xZ7
  head -c 4096 "$tool_file" >"$leftover"
  chown "$uid:$gid" "$leftover"
  cmp -s "$tool_file" "$app/quenlow" && fail "the tool file is the program"
  cp "$tool_file" "$scratch/image"

  start_user_program "$app" "$app/mp4box"
  close_window
  [[ -e $tool_file ]] && fail "the killed window's tool file is still there after the next window closed"
  [[ -e $leftover ]] && fail "the new image the kill cut short is still there"

  # The user's own mp4box, not the image: it stays, whoever closes.
  printf '#!/bin/sh\necho "my own mp4box"\n' >"$tool_file"
  chmod 755 "$tool_file"
  cp "$tool_file" "$scratch/own"
  start_user_program "$app" "$app/mp4box"
  close_window
  cmp -s "$tool_file" "$scratch/own" || fail "the user's own mp4box was deleted or changed"
  # The image itself, put there by the user's hand: the last window deletes it.
  cp "$scratch/image" "$tool_file"
  start_user_program "$app" "$app/mp4box"
  close_window
  [[ -e $tool_file ]] && fail "the image beside the program is still there after the last window closed"
  ;;
esac
echo "close as user ($mode): all checks passed"
