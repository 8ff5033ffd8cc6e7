#!/usr/bin/env bash
# Configures and builds one kind of build into build/<kind>/:
#   scripts/build.sh [debug|release|asan|tsan] [target ...]
# (default: release, every target; named targets build only those and what
# they need).
# Binaries land in build/<kind>/bin, libraries in build/<kind>/lib.
# VANTRI_WERROR=ON|OFF in the environment turns warnings-as-errors on or off
# (scripts/test.sh turns it on); unset, the build folder keeps its setting.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift $(( $# > 0 ? 1 : 0 ))
targets=()
for t in "$@"; do targets+=(--target "$t"); done
case "$kind" in
  debug)   args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DVANTRI_SANITIZE=ON) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRI_TSAN=ON) ;;
  *) echo "usage: $0 [debug|release|asan|tsan] [target ...]" >&2; exit 2 ;;
esac
if [ -n "${VANTRI_WERROR:-}" ]; then args+=(-DVANTRI_WERROR="$VANTRI_WERROR"); fi
gen=()
if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
dir="$root/build/$kind"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" "${gen[@]}" "${args[@]}" >/dev/null
else
  cmake -S "$root" -B "$dir" "${args[@]}" >/dev/null
fi
cmake --build "$dir" -j "${JOBS:-$(nproc)}" "${targets[@]}"
