#!/bin/sh
# Debian's lipo is llvm-lipo: link it under the name the daemon runs.
set -e
target=$(command -v llvm-lipo-14 || command -v llvm-lipo)
ln -sf "$target" /usr/local/bin/lipo
