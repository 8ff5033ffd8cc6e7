#!/usr/bin/env bash
# Runs the chat benchmarks of a release build: the server under 200
# loopback clients and the packet codec.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin="$root/build/release/bin/chat_bench"
[ -x "$bin" ] || { echo "build the release first: scripts/build.sh release" >&2; exit 1; }
"$bin" "$@"
