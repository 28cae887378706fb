# Sourced after xsession.sh: runs the program and works its window as a user
# would, and keeps track of the tools it starts.

FORM_TITLE="Orvantis Quenlow"
DIALOG_TITLE="Vælg mappe"
ERROR_BOX_TITLE="mp4 quenlow"
# Centres of Button1 ("Open": 502,23 75x22) and Button2 ("Edit all files": 502,259 75x25).
OPEN_AT=(539 34)
EDIT_ALL_AT=(539 271)

# start_program QUENLOW TOOL_PATH [ARGUMENT...]: starts a copy of the program
# of its own, with the arguments given, so
# that its application directory, where the tool file goes, belongs to this
# run alone. TOOL_PATH is the PATH it gets: it decides whether a terminal shows
# the tools. It runs in $scratch/cwd, which its tools inherit: an xterm logs
# there what it shows, into Xterm.log.*.<its pid>.
# Sets quenlow_pid, form (its window) and tool_file. With program_runner set
# (a command and its arguments) the program runs through it, with the same pid;
# with program_folder set the copy goes there.
program_runner=()
program_folder=
start_program() {
  launch_program "$@"
  form=$(await_window "$FORM_TITLE") || exit 1
  wait_until 30 frame_is_centred "$form" 585 290 || fail "the window stays at $frame_at"
}

# launch_program QUENLOW TOOL_PATH: start_program without waiting for the
# window. Sets quenlow_pid and tool_file.
launch_program() {
  local app=${program_folder:-$scratch/app}
  mkdir -p "$app" "$scratch/cwd"
  printf '*logging: true\n' >"$scratch/xterm.resources"
  export XENVIRONMENT=$scratch/xterm.resources
  cp "$1" "$app/quenlow" || fail "cannot copy $1"
  tool_file=$app/mp4box
  printf '%s\n' "$tool_file" >"$scratch/tool.pattern"
  exit_hooks+=(end_tools)
  # Not env: it would take a program path holding "=" for one more setting.
  (cd "$scratch/cwd" && exec "${program_runner[@]}" /bin/sh -c 'PATH=$1 && export PATH && shift && exec "$@"' sh \
    "$2" "$app/quenlow" "${@:3}") >"$scratch/quenlow.log" 2>&1 &
  quenlow_pid=$!
  started_pids+=($quenlow_pid)
}

# tool_processes: the tools the program started, and the terminals showing
# them: every process whose arguments name the tool file.
tool_processes() {
  grep -lsxzF -f "$scratch/tool.pattern" /proc/[0-9]*/cmdline | cut -d/ -f3
}

no_tool_processes() { [[ -z $(tool_processes) ]]; }

# tools: the tools themselves among them, not their terminals. A tool whose
# file was deleted runs from "<tool file> (deleted)".
tools() {
  local pid
  for pid in $(tool_processes); do
    [[ $(readlink "/proc/$pid/exe") == "$tool_file"* ]] && echo "$pid"
  done
}

# batch_limit: how many tools the program runs at once: two per online
# processor, at least four.
batch_limit() {
  local online
  online=$(getconf _NPROCESSORS_ONLN)
  echo $((2 * online > 4 ? 2 * online : 4))
}

# They were started by the program, detached: end them when the test ends early.
end_tools() {
  local pids
  pids=$(tool_processes)
  [[ -n $pids ]] || return 0
  echo "ending the tools still running: $pids" >&2
  kill $pids 2>/dev/null
  kill -CONT $pids 2>/dev/null # a paused one would not act on the signal
  wait_until 10 no_tool_processes || kill -KILL $(tool_processes) 2>/dev/null
}

window_gone() { [[ -z $(find_window "$1") ]]; }

# choose_folder NAME: "Open", type the name of a folder in home, Enter. Typing
# before the dialog has read home selects nothing and Enter does nothing: then
# type it again.
choose_folder() {
  local dialog attempt
  click_client "$form" "${OPEN_AT[@]}"
  dialog=$(await_window "$DIALOG_TITLE") || exit 1
  for attempt in 1 2 3; do
    xdotool windowactivate --sync "$dialog" type --delay 50 "$1"
    xdotool key Return
    wait_until 10 window_gone "$DIALOG_TITLE" && return 0
  done
  fail "the dialog did not take the folder $1"
}

press_edit_all_files() {
  click_client "$form" "${EDIT_ALL_AT[@]}"
}

# await_clicks_handled: clicks "Open"; its dialog shows that the program has
# handled every earlier click, and Esc closes it again. An error box, modal,
# would have kept the click from "Open".
await_clicks_handled() {
  click_client "$form" "${OPEN_AT[@]}"
  wait_until 60 dialog_or_box || fail "neither the dialog nor an error box came"
  [[ -z $(find_window "$ERROR_BOX_TITLE") ]] || fail "an error box came"
  escape_dialog "$(await_window "$DIALOG_TITLE")"
}

# escape_dialog DIALOG: closes the folder dialog with Esc. A terminal of a
# batch that opens between the dialog's activation and the key takes the focus
# and the key with it (its log shows the key as ^[), and the dialog has the
# focus back once the terminal closes: then the dialog is activated and Esc
# pressed again, as a user would, while it is still up. real_window.sh, with
# no terminals about, holds the dialog to closing on the first Esc.
escape_dialog() {
  local dialog=$1 presses=0
  escape_once() {
    presses=$((presses + 1))
    xdotool windowactivate --sync "$dialog" key Escape 2>/dev/null
    wait_until 5 window_gone "$DIALOG_TITLE"
  }
  wait_until 30 escape_once || fail "Esc did not close the dialog ($presses presses)"
  ((presses == 1)) || echo "note: Esc pressed $presses times: another window took the key"
}

dialog_or_box() { [[ -n $(find_window "$DIALOG_TITLE") || -n $(find_window "$ERROR_BOX_TITLE") ]]; }

# dismiss_error_box: waits for the error box and closes it with Enter.
dismiss_error_box() {
  local box
  box=$(await_window "$ERROR_BOX_TITLE") || exit 1
  xdotool windowactivate --sync "$box" key Return
  wait_until 30 window_gone "$ERROR_BOX_TITLE" || fail "the error box stays"
}

program_ended() { ! kill -0 "$quenlow_pid" 2>/dev/null; }

# close_program: closes the window through the window manager; the program
# must end with 0.
close_program() {
  local status
  xdotool windowactivate --sync "$form" key --clearmodifiers alt+F4
  wait_until 60 program_ended || fail "the program still runs after its window was closed"
  wait "$quenlow_pid"
  status=$?
  forget_pid "$quenlow_pid"
  [[ $status -eq 0 ]] || fail "exit code $status; log: $(cat "$scratch/quenlow.log")"
}

# What the window shows, read through accessibility as a screen reader reads
# it: start_accessibility (xsession.sh) must have run before start_program.
A11Y_READER=$(dirname "${BASH_SOURCE[0]}")/a11y_rows.py

# read_window rows|status: a11y_rows.py's answer for the program's window. The
# window comes onto the accessibility bus a little after it is shown: until
# then, and for at most 30 s, it asks again.
read_window() {
  local deadline=$((SECONDS + 30)) status
  while true; do
    # Debian's python3, which has the AT-SPI bindings, whatever PATH says.
    /usr/bin/python3 "$A11Y_READER" "$1" "$quenlow_pid" 2>"$scratch/a11y.err" && return 0
    status=$?
    ((status == 2 && SECONDS < deadline)) || break
    sleep 0.2
  done
  echo "reading the window through accessibility failed: $(cat "$scratch/a11y.err")" >&2
  return 1
}

# row_states: every row of the list, in order, one a line: its text (the
# file's path), a tab, and its accessible description (the file's state).
row_states() { read_window rows; }

# status_line: the text of Label2, at the bottom of the window.
status_line() { read_window status; }

# folder_field: the text of Edit1, the folder field.
folder_field() { read_window field; }

# status_line_is TEXT: whether Label2 shows exactly TEXT (for wait_until).
status_line_is() { [[ $(status_line) == "$1" ]]; }

# selected_rows: the list's selected rows, one a line: the name, a tab, and
# "shown" or "out of view".
selected_rows() { read_window selected; }

# program_windows: how many windows of the program show, menus and tooltips too.
program_windows() { xdotool search --onlyvisible --pid "$quenlow_pid" 2>/dev/null | wc -l; }

# open_menu_and_read OPEN_KEY: presses OPEN_KEY in the window to open the
# list's menu, and once the menu shows, Down to move onto its first item that
# can be chosen; prints the menu as a screen reader then reads it
# (a11y_rows.py menu). Keys pressed before the menu shows would go to the list.
open_menu_and_read() {
  local reader status before
  /usr/bin/python3 "$A11Y_READER" menu "$quenlow_pid" >"$scratch/menu" 2>"$scratch/menu.err" &
  reader=$!
  started_pids+=($reader)
  wait_until 30 grep -q listening "$scratch/menu.err" || fail "the menu reader did not start"
  before=$(program_windows)
  xdotool windowactivate --sync "$form" key --clearmodifiers "$1"
  wait_until 10 eval '(($(program_windows) > before))' || fail "$1 opened no menu"
  xdotool key Down
  wait "$reader"
  status=$?
  forget_pid "$reader"
  ((status == 0)) || { echo "reading the menu failed: $(cat "$scratch/menu.err")" >&2; return 1; }
  cat "$scratch/menu"
}
