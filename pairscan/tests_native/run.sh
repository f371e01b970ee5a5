#!/usr/bin/env bash
# Builds and runs the native harness of the cell-list search at every kernel
# level this processor has: the tests in an optimised build and under
# AddressSanitizer/UndefinedBehaviorSanitizer, then (with "bench") the
# benchmark table per level. The harness is the target cell_list_check of the
# native test project (tests/native).
#   pairscan/tests_native/run.sh                   # tests, both builds
#   pairscan/tests_native/run.sh bench [f [level]] # benchmarks (rows whose name contains f)
# Extra CMake arguments in CMAKE_ARGS.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${TMPDIR:-/tmp}/velkor-cell-list"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
build() {  # build <dir> [cmake arguments...]
    local dir=$1
    shift
    cmake -S "$root/tests/native" -B "$dir" "${generator[@]}" ${CMAKE_ARGS:-} "$@" >/dev/null
    cmake --build "$dir" --parallel 2 --target cell_list_check >/dev/null
}
build "$out/release" -DCMAKE_BUILD_TYPE=Release
if [[ "${1:-}" == "bench" ]]; then
    exec "$out/release/cell_list_check" bench "${2:-}" "${3:-}"
fi
"$out/release/cell_list_check" test "${ROUNDS:-5000}"
build "$out/sanitized" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_SANITIZE=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g"
"$out/sanitized/cell_list_check" test "${SANITIZED_ROUNDS:-1500}"
