#!/usr/bin/env bash
# Runs every benchmark: bench/run.sh [tool|scaling|durable|memory|listing|batch|startup]...
# Inputs are made under $BENCH_DIR (default /var/tmp/quenlow-bench, needs
# about 17 GB); $BENCH_RUNS sets the repetitions (default 5).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
"$root/scripts/install-deps.sh"
if ! command -v hyperfine >/dev/null || [[ ! -x /usr/bin/time ]] || ! dpkg -s libx11-dev >/dev/null 2>&1 ||
  ! command -v tesseract >/dev/null; then
  ${SUDO:-$([[ $(id -u) -ne 0 ]] && echo sudo)} apt-get install -y -qq hyperfine time libx11-dev tesseract-ocr
fi
build=${BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUENLOW_BUILD_TESTS=OFF -DQUENLOW_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --parallel >/dev/null
echo "machine: $(nproc) cores, $(free -h | awk '/^Mem:/ { print $2 }') memory; $(date -u +%F)"
parts=("$@")
((${#parts[@]})) || parts=(tool scaling durable memory listing batch startup)
for part in "${parts[@]}"; do
  case $part in
    tool | scaling) "$here/tool.sh" "$part" ;;
    durable | memory | listing | batch | startup) "$here/$part.sh" ;;
    *) echo "unknown benchmark: $part" >&2; exit 2 ;;
  esac
done
