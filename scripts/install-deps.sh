#!/usr/bin/env bash
# Installs what building, running and testing Quenlow needs on Debian 12.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build qt6-base-dev qt6-base-dev-tools libgl-dev libgtest-dev
  # run: a real display server is up to the user; fonts-wine brings Tahoma, xterm shows the tool
  fonts-wine xterm
  # tests: media, a headless display with a window manager, window tools, the Windows resource compiler
  ffmpeg xvfb xauth metacity xdotool x11-utils binutils-mingw-w64-i686
  # tests save a picture of the screen with ImageMagick's import
  imagemagick
  # a Wayland desktop for the tests: weston with Xwayland, and Qt's Wayland
  # plugin for the program's native run
  weston xwayland qt6-wayland
  # tests read the window as a screen reader does: a private D-Bus session, the
  # accessibility bus, and Debian's python3 with the AT-SPI bindings
  dbus-daemon dbus-bin at-spi2-core python3 python3-gi gir1.2-atspi-2.0
  # the e2e drag source and clipboard reader speak X directly
  libx11-dev
  # fuzzing and sanitizers
  clang libclang-rt-14-dev
  # util-linux brings unshare for the read-only-mount and full-disk tests, and
  # setpriv for tests/support/as-ordinary-user; acl brings setfacl for the
  # tests of kept ACLs; strace sends a signal at an exact system call
  util-linux acl strace
  # mkfs.ext4 makes a file system of whole seconds for the test of dates not kept
  e2fsprogs
  # exiftool judges that a 360 camera's trailer reads the same after a rewrite
  libimage-exiftool-perl
  # the README's recipes for many files and machines are run with GNU parallel,
  # which copies files to other hosts with rsync
  parallel rsync
  # the .deb: dpkg-shlibdeps needs file; lintian, desktop-file-validate and
  # appstreamcli judge the package, its desktop entry and its metainfo
  file lintian desktop-file-utils appstream
)

if [[ $(id -u) -ne 0 ]]; then
  SUDO=sudo
else
  SUDO=
fi

# The terminals a Debian desktop offers as x-terminal-emulator, each run by
# the e2e test as the program's terminal (a few MB together).
test_terminals=(qterminal mate-terminal xfce4-terminal)

updated=
# install PACKAGE...: those not installed yet.
install() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  export DEBIAN_FRONTEND=noninteractive
  [[ -n $updated ]] || $SUDO apt-get update -qq
  updated=1
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install "${packages[@]}"
# They would take over the machine's x-terminal-emulator (its highest
# priority): the choice it had before is kept.
chosen_terminal=$(readlink -f /etc/alternatives/x-terminal-emulator 2>/dev/null || true)
install "${test_terminals[@]}"
if [[ -n $chosen_terminal && $(readlink -f /etc/alternatives/x-terminal-emulator) != "$chosen_terminal" ]]; then
  $SUDO update-alternatives --quiet --set x-terminal-emulator "$chosen_terminal"
fi
