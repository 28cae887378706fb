#!/usr/bin/env bash
# Installs what is needed, builds Quenlow and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DQUENLOW_BUILD_TESTS=OFF
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "quenlow: no display found (DISPLAY is not set); start it from a desktop session." >&2
  exit 1
fi
exec "${BUILD_DIR:-$root/build}/src/quenlow"
