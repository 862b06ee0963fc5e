#!/usr/bin/env bash
# Times `quillmoorctl strip` through the running dev daemon on a large universal file (an
# x86_64 and an arm64 slice) against `cp` of the same file, and reports the daemon's
# peak resident memory before and after.
#
#   bench/strip_bench.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR defaults to build/dev; WORK_DIR, which must have room for three copies of
# the file, to /tmp/quillmoor-strip-bench. SLICE_MIB (default 288, a 576 MiB file) and
# RUNS (default 5) change the run. Every timed command starts after a sync, with the
# source in the page cache.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build/dev}")
work=${2:-/tmp/quillmoor-strip-bench}
slice_mib=${SLICE_MIB:-288}
runs=${RUNS:-5}
source "$here/bench/bench_lib.sh"

build_targets "$build" quillmoor-helperd quillmoorctl bench_fixtures
mkdir -p "$work"
original="$work/fat-$slice_mib.orig"
[[ -f $original ]] || "$build/bench/bench_fixtures" fat "$original" "$slice_mib"
size=$(stat -c %s "$original")
slice=$((slice_mib * 1024 * 1024))

start_daemon "$build"
ctl=("$build/quillmoorctl" --socket "$SOCKET")

# A first small strip brings every code path of the daemon in before the baseline.
"$build/bench/bench_fixtures" fat "$work/small" 1
"${ctl[@]}" strip "$work/small" >/dev/null
rss_before=$(daemon_kib VmRSS)
hwm_before=$(daemon_kib VmHWM)

cp_ms=() cp_sync_ms=() strip_ms=()
for _ in $(seq "$runs"); do
  rm -f "$work/copy"
  sync
  cp_ms+=("$(elapsed_ms cp "$original" "$work/copy")")
  rm -f "$work/copy"
  sync
  # The same copy made durable, as the daemon's atomic replacement must make its file.
  cp_sync_ms+=("$(elapsed_ms sh -c 'cp "$1" "$2" && sync "$2"' copy "$original" "$work/copy")")
  rm -f "$work/copy"
  cp "$original" "$work/fat"
  sync
  strip_ms+=("$(elapsed_ms "${ctl[@]}" strip "$work/fat")")
  got=$(stat -c %s "$work/fat")
  if [[ $got != $((16384 + slice)) ]] || ! cmp -s -i 16384:16384 -n "$slice" "$work/fat" "$original"; then
    echo "the stripped file is not what it should be (length $got)" >&2
    exit 1
  fi
done
hwm_after=$(daemon_kib VmHWM)
rm -f "$work/fat" "$work/copy" "$work/small"

cp_med=$(median "${cp_ms[@]}")
cp_sync_med=$(median "${cp_sync_ms[@]}")
strip_med=$(median "${strip_ms[@]}")
echo "file:            $original ($size bytes, two slices of $slice_mib MiB)"
echo "load average:    $(cut -d' ' -f1-3 /proc/loadavg)"
echo "cp:              ${cp_ms[*]} ms, median $cp_med"
echo "quillmoorctl strip: ${strip_ms[*]} ms, median $strip_med"
echo "cp, then sync:   ${cp_sync_ms[*]} ms, median $cp_sync_med"
echo "ratio strip/cp:  $(ratio "$strip_med" "$cp_med"); strip/(cp then sync): $(ratio "$strip_med" "$cp_sync_med")"
echo "daemon memory:   resident $rss_before KiB before, peak $hwm_before KiB before and $hwm_after KiB after: growth $((hwm_after - hwm_before)) KiB"
