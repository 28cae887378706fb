#!/usr/bin/env bash
# Builds mp4box's engine, its unit tests and its fuzzer with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, runs the unit tests once,
# then the fuzzer for a minute over its seeds. Any failure or finding fails.
# Needs what scripts/install-deps.sh installs (clang, libclang-rt-14-dev).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SANITIZE_BUILD_DIR:-$root/build-sanitize}
fuzz_seconds=${FUZZ_SECONDS:-60}
fuzz_dir=$root/tests/tool/fuzz
started=$SECONDS

# The tool's unit tests: plain, in-process GoogleTest programs.
unit_tests=(engine_tests mp4box_cli_unit_tests fuzz_replay_tests)
fuzzer=mp4_rewrite_fuzzer

fail() {
  echo "sanitize: FAILED: $*" >&2
  exit 1
}

mkdir -p "$build"
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DQUENLOW_BUILD_TESTS=ON -DQUENLOW_FUZZ=ON >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; fail "configuring $build"; }

# Only the tool's targets: the Qt program is not part of this run.
targets=()
for target in "${unit_tests[@]}"; do
  if ninja -C "$build" -t query "$target" >/dev/null 2>&1; then
    targets+=("$target")
  else
    echo "sanitize: note: no target $target in this tree, not run"
  fi
done
cmake --build "$build" --parallel 2 --target "${targets[@]}" "$fuzzer" || fail "building under the sanitizers"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  binary=$(find "$build/tests" -type f -name "$target" -perm -u+x | head -n 1)
  [[ -n $binary ]] || fail "no executable for $target"
  echo "sanitize: running $target"
  "$binary" --gtest_brief=1 || fail "$target under AddressSanitizer and UndefinedBehaviorSanitizer"
done

# The fuzzer adds what it finds to a corpus of its own in the build folder,
# next to the committed seeds and regression cases, which it only reads.
corpus=$build/fuzz-corpus
artifacts=$build/fuzz-artifacts
mkdir -p "$corpus" "$artifacts"
echo "sanitize: fuzzing for ${fuzz_seconds}s"
"$build/tests/tool/fuzz/$fuzzer" "$corpus" "$fuzz_dir/seeds" "$fuzz_dir/regressions" \
  -dict="$fuzz_dir/boxes.dict" -max_total_time="$fuzz_seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$artifacts/" -print_final_stats=1 >"$build/fuzz.log" 2>&1 \
  || { tail -n 60 "$build/fuzz.log"; fail "the fuzzer found a fault (input saved in $artifacts)"; }
grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz.log" || true

echo "sanitize: PASSED: ${#targets[@]} unit test programs and ${fuzz_seconds}s of fuzzing, in $((SECONDS - started))s"
