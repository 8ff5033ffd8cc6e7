#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: only what is missing is installed, and the package lists are
# refreshed only when something has to be installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  liblmdb-dev libcrypto++-dev libgtk-3-dev zlib1g-dev
  clang libclang-rt-14-dev
  zip unzip arj lhasa lrzsz socat telnet xvfb xauth xdotool x11-utils tmux
)

# Each subsystem may list more packages, one or more a line, in
# scripts/deps.d/<subsystem>.txt ('#' starts a comment).
here=$(cd "$(dirname "$0")" && pwd)
if [ -d "$here/deps.d" ]; then
  for list in "$here"/deps.d/*.txt; do
    [ -e "$list" ] || continue
    while read -r line; do
      line=${line%%#*}
      for p in $line; do packages+=("$p"); done
    done <"$list"
  done
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
