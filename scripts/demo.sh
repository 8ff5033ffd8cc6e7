#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tosser on a copy of the
# sample BBS in demo/, then shows what came out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" release >/dev/null
bin="$root/build/release/bin"

work=$(mktemp -d /tmp/vantri-demo.XXXXXX)
cp -r "$root/demo/." "$work/"
find "$work" -name .keep -delete
export VIPC="$work/IPC"
echo "== sample BBS copied to $work"
echo "== sample user base and inbound mail from the hub 2:5047/14"
"$bin/tosser_sample_mail" make "$work"
echo
echo "== running: tollmr_vio TOLLMR.CTL S (no toss-log request: no BBS is running)"
(cd "$work" && "$bin/tollmr_vio" TOLLMR.CTL S) | tr -d '\033' | sed 's/\[2J//'
echo
echo "== the tosser's log ($work/TollMr.Log)"
if [ -f "$work/TollMr.Log" ]; then tr -d '\r' < "$work/TollMr.Log"; else echo "(no log written)"; fi
echo
"$bin/tosser_sample_mail" show "$work"
echo
echo "== files of the BBS after the run"
(cd "$work" && find . -path ./IPC -prune -o -type f -print | sort)
echo
echo "== a user of the BBS writes local mail"
"$bin/tosser_export_demo" write "$work"
echo
echo "== running: tollmr_vio TOLLMR.CTL E S (export, then routing)"
logSize=$( [ -f "$work/TollMr.Log" ] && stat -c %s "$work/TollMr.Log" || echo 0)
(cd "$work" && "$bin/tollmr_vio" TOLLMR.CTL E S) | tr -d '\033' | sed 's/\[2J//'
echo
echo "== the export's lines of the log"
if [ -f "$work/TollMr.Log" ]; then tail -c +"$((logSize + 1))" "$work/TollMr.Log" | tr -d '\r'; fi
echo
"$bin/tosser_export_demo" show "$work"
