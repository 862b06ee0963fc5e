#!/usr/bin/env bash
# Static checks of src/: clang-tidy 19 with the checks of .clang-tidy (bug-prone, CERT,
# concurrency), run over the dev configuration's compile commands, and cppcheck. Any
# finding fails the run; every suppression is justified where it stands (a NOLINT or
# cppcheck-suppress comment, or .clang-tidy).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}

# The compile commands, and the generated settings source they name.
cmake --preset dev >/dev/null
mapfile -t sources < <(find src -name '*.cpp' | sort)

status=0
noise=$(mktemp)
trap 'rm -f "$noise"' EXIT

echo "== clang-tidy-19: ${#sources[@]} files"
if ! printf '%s\0' "${sources[@]}" | xargs -0 -P "$jobs" -n 1 clang-tidy-19 -p build/dev --quiet 2>"$noise"; then
    # The counts of suppressed warnings in system headers go to standard error; show
    # them only when something failed, with whatever else was said there.
    grep -v -E '^[0-9]+ warnings? (generated|and [0-9]+ errors? generated)\.$' "$noise" >&2 || true
    status=1
fi

echo "== cppcheck"
cppcheck --quiet --enable=warning,performance,portability --std=c++20 --language=c++ --inline-suppr \
    --error-exitcode=1 --suppress=missingIncludeSystem -I src src || status=1

if ((status)); then
    echo "static checks: findings above"
else
    echo "static checks: clean"
fi
exit "$status"
