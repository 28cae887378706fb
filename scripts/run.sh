#!/usr/bin/env bash
# Installs what is needed, builds Quenlow and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Nothing to show the window on: say so before spending minutes on installing and building.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "quenlow: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); start it from a desktop session." >&2
  exit 1
fi
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DQUENLOW_BUILD_TESTS=OFF
exec "${BUILD_DIR:-$root/build}/src/quenlow"
