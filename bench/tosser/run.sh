#!/usr/bin/env bash
# The toss side by side with crashmail (when installed) and cp+sync, at the
# sizes of a hub: 10,000, 50,000 and 200,000 messages over 100 areas, and
# 50,000 over 2,000 and 10,000 areas. Options go to toss_compare.py.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/toss_compare.py" --bin "$here/../../build/release/bin" "$@"
