#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the helper needs.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libsystemd-dev libicu-dev libplist-dev libkmod-dev libssl-dev
  libcli11-dev nlohmann-json3-dev
  clang-14 llvm-14 libclang-rt-14-dev clang-tidy cppcheck
  # Fuzzing and clang-tidy: clang 19, whose C++23 support covers libstdc++ 12's <expected>.
  clang-19 libclang-rt-19-dev clang-tidy-19
  lsof procps psmisc
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
