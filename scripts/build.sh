#!/usr/bin/env bash
# Configures and builds one kind of build into build/<kind>/:
#   scripts/build.sh [debug|release|asan|tsan] [target ...]
# (default: release, every target; named targets build only those and what
# they need).
# Binaries land in build/<kind>/bin, libraries in build/<kind>/lib.
# VANTRI_WERROR=ON|OFF in the environment turns warnings-as-errors on or off
# (scripts/test.sh turns it on); VANTRI_DEBUG_INFO=full|lines picks -g or
# line tables only, VANTRI_UNITY_TESTS=ON|OFF unity builds of the test
# programs (scripts/test.sh asks for lines and ON). Unset, the build folder
# keeps its setting.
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
for var in VANTRI_WERROR VANTRI_DEBUG_INFO VANTRI_UNITY_TESTS; do
  if [ -n "${!var:-}" ]; then args+=("-D$var=${!var}"); fi
done
gen=()
if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
dir="$root/build/$kind"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" "${gen[@]}" "${args[@]}" >/dev/null
else
  cmake -S "$root" -B "$dir" "${args[@]}" >/dev/null
fi
cmake --build "$dir" -j "${JOBS:-$(nproc)}" "${targets[@]}"
