#!/usr/bin/env bash
# Builds the dev configuration and runs the daemon in the foreground on the dev socket
# (build/dev/run/). quillmoorctl from build/dev/ reaches it with no option.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset dev >/dev/null
cmake --build --preset dev --target quillmoor-helperd quillmoorctl
echo "quillmoor-helperd: serving build/dev/run/group.org.quillmoor.helper.sock (Ctrl-C stops it)" >&2
exec build/dev/quillmoor-helperd
