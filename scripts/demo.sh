#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tosser on a copy of the
# sample BBS in demo/, then shows what came out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# DEMO_BIN names a folder of programs already built (the demo's test uses
# it): then nothing is installed or built, and the copy of the sample BBS is
# removed at the end.
if [ -n "${DEMO_BIN:-}" ]; then
  bin=$DEMO_BIN
else
  bash "$root/scripts/deps.sh"
  # Only what the demo runs is built (the tosser, the file base builder and
  # the two sample helpers); ninja shows its progress as it goes.
  echo "== building the tosser, fenlow and the demo's two helpers (release)"
  bash "$root/scripts/build.sh" release tollmr_vio fenlow tosser_sample_mail tosser_export_demo
  bin="$root/build/release/bin"
fi

work=$(mktemp -d /tmp/vantri-demo.XXXXXX)
if [ -n "${DEMO_BIN:-}" ]; then trap 'rm -rf "$work"' EXIT; fi
cp -r "$root/demo/." "$work/"
find "$work" -name .keep -delete
export VIPC="$work/IPC"
echo "== sample BBS copied to $work"
echo "== its file base, built by fenlow from System/File_Areas (one area, Downloads/Uploads)"
(cd "$work" && "$bin/fenlow") | tr -d '\033' | sed 's/\[[0-9;]*[mK]//g'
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
echo
echo "== what the outbound holds"
echo "P.2.5047.13.1 holds the mail of our point 2:5047/13.1; points are routed to their boss, so its header names us (2:5047/13.0) with point 0, and the point picks it up under our address."
echo "H.2.5047.13.1 is its flow file: the letter H (hold) tells the mailer to keep the packet until the point calls."
echo "A.* are the zip bundles for 2:5047/15 and /16; the empty C.* beside them are their flow files, whose flavour letter C tells the mailer to send the bundle at once (crash)."
