#!/usr/bin/env bash
# Builds and runs the native harness of the cell-list search: the tests in an
# optimised build and under AddressSanitizer/UndefinedBehaviorSanitizer, then
# (with "bench") the benchmark table.
#   pairscan/tests_native/run.sh            # tests, both builds
#   pairscan/tests_native/run.sh bench [f]  # benchmarks (rows whose name contains f)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${TMPDIR:-/tmp}/velkor-cell-list"
mkdir -p "$out"
sources=("$root/pairscan/cell_list.cpp" "$root/core/routine.cpp" "$root/pairscan/tests_native/cell_list_check.cpp")
flags=(-std=c++20 -ffp-contract=off -fno-fast-math -fno-math-errno -Wall -Wextra -I"$root")
g++ "${flags[@]}" -O3 "${sources[@]}" -o "$out/check"
if [[ "${1:-}" == "bench" ]]; then
    exec "$out/check" bench "${2:-}"
fi
"$out/check" test "${ROUNDS:-5000}"
g++ "${flags[@]}" -O2 -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
    "${sources[@]}" -o "$out/check-sanitized"
"$out/check-sanitized" test "${SANITIZED_ROUNDS:-1500}"
