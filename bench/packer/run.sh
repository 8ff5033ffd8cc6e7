#!/usr/bin/env bash
# Packing a 10 MB script with trasko next to Crypto++'s deflate and Blowfish
# alone on the same bytes, and trasko the program on such a file. Needs a
# release build (scripts/build.sh release); BUILD_DIR overrides its place.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${BUILD_DIR:-$root/build/release}/bin
for p in packer_bench trasko; do
  [ -x "$bin/$p" ] || { echo "packer bench: $bin/$p missing (run scripts/build.sh release)" >&2; exit 1; }
done

csv=$("$bin/packer_bench" --benchmark_format=csv 2>/dev/null)
# Ratios on CPU time: the machine may be busy with other work, and real
# time then says more about the neighbours than about the packer.
echo "$csv" | awk -F, '
  NR > 1 {
    gsub(/"/, "", $1); sub(/\/.*/, "", $1); cpu[$1] = $4
    printf "%-28s real %8.1f ms  cpu %8.1f ms  %7.1f MB/s\n", $1, $3, $4, $6 / 1e6
  }
  END {
    base = cpu["BM_CryptoppDeflateBlowfish"]
    if (base > 0) {
      printf "packing file to file / Crypto++ deflate+Blowfish alone (cpu): %.3f\n", cpu["BM_TraskoPackFile"] / base
      printf "packing in memory    / Crypto++ deflate+Blowfish alone (cpu): %.3f\n", cpu["BM_TraskoBuildInMemory"] / base
    }
    if (cpu["BM_BlowfishCryptopp"] > 0)
      printf "our Blowfish / Crypto++ Blowfish, 10 MB ECB (cpu): %.3f\n", cpu["BM_BlowfishOurs"] / cpu["BM_BlowfishCryptopp"]
  }'

# The program itself, start to exit, on a 10 MB script.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# REXX-like lines, as the benchmark program makes them (not the same bytes).
awk 'BEGIN {
  srand(42); split("say,call,parse arg,if,do,end,return,signal on", verbs, ",")
  size = 0
  while (size < 10485760) {
    line = sprintf("%s%s Node%d \047%.0f\047 /* line %d */\r\n", substr("        ", 1, int(rand() * 8)),
                   verbs[1 + int(rand() * 8)], int(rand() * 256), int(rand() * 4294967296), size)
    printf "%s", line; size += length(line)
  }
}' > "$tmp/big.srx"
start=$(date +%s%N)
env -u TRASKO_KEY "$bin/trasko" "$tmp/big"
end=$(date +%s%N)
printf "trasko program on %s bytes: %.1f ms, .erx %s bytes\n" "$(stat -c %s "$tmp/big.srx")" \
  "$(awk -v a="$start" -v b="$end" 'BEGIN { print (b - a) / 1e6 }')" "$(stat -c %s "$tmp/big.erx")"
