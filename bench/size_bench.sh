#!/usr/bin/env bash
# Times `quillmoorctl size` through the running dev daemon against `du -s -B1` on the same
# generated tree (warm cache), and checks the byte count against an independent sum.
#
#   bench/size_bench.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR defaults to build/dev (configured with the dev preset); WORK_DIR, where the
# tree is made once and kept, to /tmp/quillmoor-size-bench. RUNS (default 9), FOLDERS
# (200) and FILES (1000 per folder) change the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build/dev}")
work=${2:-/tmp/quillmoor-size-bench}
runs=${RUNS:-9}
folders=${FOLDERS:-200}
files=${FILES:-1000}
source "$here/bench/bench_lib.sh"

build_targets "$build" quillmoor-helperd quillmoorctl bench_fixtures
tree="$work/tree-$folders-$files"
if [[ ! -d $tree ]]; then
  mkdir -p "$work"
  echo "making $((folders * files)) files in $tree"
  "$build/bench/bench_fixtures" tree "$tree.part" "$folders" "$files"
  mv "$tree.part" "$tree"
fi
items=$(find "$tree" -mindepth 1 | wc -l)

start_daemon "$build"
ctl=("$build/quillmoorctl" --socket "$SOCKET")

# Warm the cache and check the count: every item below the tree that is not a folder, by
# its allocated blocks (the generated files carry no file flags).
du -s -B1 "$tree" >/dev/null
got=$("${ctl[@]}" --json size "$tree" | sed -n 's/.*"byte_count":\([0-9]*\).*/\1/p')
want=$(find "$tree" -mindepth 1 ! -type d -printf '%b\n' | awk '{s += $1} END {printf "%d", s * 512}')

du_ms=() size_ms=() du_cpu=() size_cpu=()
for _ in $(seq "$runs"); do
  read_children_cpu
  before=$CHILDREN_CPU_MS
  du_ms+=("$(elapsed_ms du -s -B1 "$tree")")
  read_children_cpu
  du_cpu+=($((CHILDREN_CPU_MS - before)))
  before=$(daemon_cpu_ms)
  size_ms+=("$(elapsed_ms "${ctl[@]}" size "$tree")")
  size_cpu+=($(($(daemon_cpu_ms) - before)))
done
du_med=$(median "${du_ms[@]}")
size_med=$(median "${size_ms[@]}")

echo "tree:            $tree ($items items)"
echo "load average:    $(cut -d' ' -f1-3 /proc/loadavg)"
echo "du -s -B1:       ${du_ms[*]} ms, median $du_med"
echo "quillmoorctl size: ${size_ms[*]} ms, median $size_med"
echo "ratio size/du:   $(ratio "$size_med" "$du_med") (median), best runs $(ratio "$(median "$(printf '%s\n' "${size_ms[@]}" | sort -n | head -1)")" "$(printf '%s\n' "${du_ms[@]}" | sort -n | head -1)")"
echo "processor time:  du $(median "${du_cpu[@]}") ms, daemon $(median "${size_cpu[@]}") ms (medians; the daemon's over all its threads)"
echo "byte count:      $got, independent sum $want: $([[ $got == "$want" ]] && echo equal || echo DIFFERENT)"
[[ $got == "$want" ]]
