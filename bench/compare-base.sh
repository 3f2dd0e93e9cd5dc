#!/usr/bin/env bash
# Before and after in one run: builds this checkout's benchmarks against the product code of an
# earlier commit (the "before"), then runs both builds alternately on the same machine, so that
# both see the same load. The processor's benchmarks (QvnBench.cpp, BenchSupport.h) are this
# checkout's in both (BenchSupport.h reaches the inside of the earlier code where it kept it), so
# the figures differ only by the product code; the other benchmarks are left out of the "before".
#
# usage: bench/compare-base.sh BASE [ROUNDS] [-- benchmark options]
#   BASE    a commit (e.g. main); its tree is exported to BUILD_DIR/bench-base (not a checkout)
#   ROUNDS  alternations (2)
#   default options: --benchmark_filter='WorstBlock64.*automated:1|Automation_Paced64'
#                    --benchmark_min_time=3
#   BUILD_DIR is ./build; it needs qvn_bench built: cmake --build build --target qvn_bench
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
base=${1:?usage: bench/compare-base.sh BASE [ROUNDS] [-- benchmark options]}
shift
rounds=2
if [ $# -gt 0 ] && [ "$1" != "--" ]; then rounds=$1; shift; fi
[ "${1:-}" = "--" ] && shift
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--benchmark_filter='WorstBlock64.*automated:1|Automation_Paced64' --benchmark_min_time=3)

after=$build/bench/qvn_bench
[ -x "$after" ] || { echo "missing $after; build it first: cmake --build $build --target qvn_bench" >&2; exit 1; }

work=$build/bench-base
rm -rf "$work/src"
mkdir -p "$work/src"
git -C "$root" archive "$base" | tar -x -C "$work/src"
cp "$root/bench/QvnBench.cpp" "$root/bench/BenchSupport.h" "$work/src/bench/"
cat > "$work/src/bench/CMakeLists.txt" <<'EOF'
find_package(benchmark REQUIRED)
add_executable(qvn_bench QvnBench.cpp)
qvn_use_core(qvn_bench)
target_link_libraries(qvn_bench PRIVATE benchmark::benchmark)
target_include_directories(qvn_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
EOF
cmake -S "$work/src" -B "$work/obj" -DCMAKE_BUILD_TYPE=Release -DQVN_BUILD_TESTS=OFF > /dev/null
cmake --build "$work/obj" -j"$(( $(nproc) < 4 ? $(nproc) : 4 ))" --target qvn_bench > /dev/null
before=$work/obj/bench/qvn_bench

for round in $(seq 1 "$rounds"); do
  for which in before after; do
    binary=$before
    [ "$which" = after ] && binary=$after
    echo "== $which ($([ "$which" = before ] && git -C "$root" rev-parse --short "$base" || git -C "$root" rev-parse --short HEAD)), round $round"
    "$binary" "${options[@]}" 2>/dev/null | grep '^BM_'
  done
done
