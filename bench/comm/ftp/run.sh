#!/usr/bin/env bash
# libwelkaftp (served by the test host, build/release/bin/ftp_testhost) beside
# Debian's vsftpd serving the same files, both started here on loopback
# ports with their own settings in a temporary folder, with curl in active
# mode as the client:
#   - RETR and STOR of a large file (MB, 256 by default): the best wall time
#     of RUNS runs (5), the server's CPU time for that run, and the ratios
#     ours / vsftpd (goals: RETR time and CPU <= 1; STOR CPU <= 1.5);
#   - one 64 KB RETR on a new connection: median and spread of SMALL_RUNS
#     runs (goal: median ratio <= 1.2);
#   - bursts of BURSTS clients at once (50 and 200 by default; curl -Z, each
#     client its own 64 KB file): every file must come whole, wall time best
#     of BURST_RUNS runs (goal: ratio <= 2);
#   - after all of it: the server's descriptors and threads against before
#     (goal: none left behind).
#   bench/comm/ftp/run.sh      (MB=64 for a quick look; PARTS="small burst"
#                               runs only those parts: big small burst)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
host=$build/bin/ftp_testhost
mb=${MB:-256}
runs=${RUNS:-5}
for tool in curl vsftpd; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "ftp bench: $tool missing (bash scripts/deps.sh)"; exit 1; }
done
[ -x "$host" ] || { echo "ftp bench: $host missing (scripts/build.sh release)"; exit 1; }
vsftpd_bin=$(command -v vsftpd || echo /usr/sbin/vsftpd)

work=$(mktemp -d "${TMPDIR:-/tmp}/ftpbench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM  # so a stopped run still cleans up

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "ftp bench: nothing listens on $1" >&2
  return 1
}
# CPU seconds of a process and its reaped children; with a second pid (a
# holder), add that one's reaped children too.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" 'FNR == 1 && NR == 1 { t += $14 + $15 } { t += $16 + $17 } END { print t / hz }' \
    "/proc/$1/stat" ${2:+"/proc/$2/stat"}
}

# The same file in both servers' folders; vsftpd's anonymous root must not
# be writable, so uploads go into a folder of its ftp user.
mkdir -p "$work/ours" "$work/vs/pub/up" "$work/local" "$work/ipc" "$work/empty"
head -c "${mb}M" /dev/urandom >"$work/local/big.bin"
cp "$work/local/big.bin" "$work/ours/big.bin"
cp "$work/local/big.bin" "$work/vs/pub/big.bin"
chmod 555 "$work/vs/pub" "$work/empty"
chown ftp "$work/vs/pub/up" 2>/dev/null || chmod 777 "$work/vs/pub/up"
chmod 755 "$work"

our_port=$(free_port)
# Every client comes from 127.0.0.1, and vsftpd below has no caps
# (max_clients=0, max_per_ip=0): ours gets caps beyond the bursts, and the
# descriptors to serve them.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
WELKAFTP_PER_ADDRESS=100000 WELKAFTP_CONNECTIONS=100000 \
  VIPC="$work/ipc" "$host" "$work/ours" bench benchpw "$our_port" 2>/dev/null &
pids+=($!)
our_pid=$!

vs_port=$(free_port)
cat >"$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$vs_port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/vs/pub
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
port_enable=YES
max_clients=0
max_per_ip=0
connect_from_port_20=NO
pasv_enable=NO
xferlog_enable=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir=$work/empty
CONF
# vsftpd runs each session in processes of their own, and an orphaned one
# is nobody's child: a small holder made child subreaper adopts and reaps
# them, so the CPU of every one of them shows in the holder's children's
# count (vsftpd itself does not take well to being the subreaper).
perl -e 'syscall(157, 36, 1, 0, 0, 0) == 0 or die "prctl: $!";
  my $pid = fork(); die "fork: $!" unless defined $pid;
  if ($pid == 0) { exec @ARGV or die "exec: $!" }
  $SIG{TERM} = sub { kill "TERM", $pid };
  while (wait() != -1) {}' "$vsftpd_bin" "$work/vsftpd.conf" &
pids+=($!)
vs_holder=$!
for _ in $(seq 100); do
  vs_pid=$(cat "/proc/$vs_holder/task/$vs_holder/children" 2>/dev/null | awk '{ print $1 }')
  [ -n "$vs_pid" ] && break
  sleep 0.05
done
wait_port "$our_port"
wait_port "$vs_port"

# One transfer: prints "wall cpu" (seconds) for the server's process.
measure() {
  local pid=$1 holder=$2; shift 2
  local c0 c1 t0 t1
  c0=$(cpu_of "$pid" "$holder")
  t0=$(date +%s.%N)
  curl -sS --disable-eprt -P 127.0.0.1 "$@" >/dev/null
  t1=$(date +%s.%N)
  sleep 0.3  # vsftpd's session processes are reaped after curl returns
  c1=$(cpu_of "$pid" "$holder")
  awk -v a="$t0" -v b="$t1" -v c="$c0" -v d="$c1" 'BEGIN { printf "%.3f %.3f\n", b - a, d - c }'
}
# Runs the two servers' transfers in turns ($runs each), so that a change in
# the machine's load hits both alike; keeps each one's best wall time with
# that run's CPU. @N@ in an argument becomes the run's number.
pair() {  # pair NAME OURS-ARGS... -- VSFTPD-ARGS...
  local name=$1; shift
  local ours=() vs=() seen=0 a i o="" v=""
  for a in "$@"; do
    if [ "$a" = "--" ]; then seen=1; continue; fi
    if [ $seen = 0 ]; then ours+=("$a"); else vs+=("$a"); fi
  done
  for i in $(seq "$runs"); do
    o+="$(measure "$our_pid" "" "${ours[@]//@N@/$i}")"$'\n'
    v+="$(measure "$vs_pid" "$vs_holder" "${vs[@]//@N@/$i}")"$'\n'
  done
  report "$name" "$(printf '%s' "$o" | sort -n | head -1)" "$(printf '%s' "$v" | sort -n | head -1)"
}
report() {
  awk -v name="$1" -v mb="$mb" -v o="$2" -v v="$3" 'BEGIN {
    split(o, a, " "); split(v, b, " ");
    printf "ftp %s %d MB: welkaftp %.3f s (%.0f MB/s, server CPU %.3f s)  vsftpd %.3f s (%.0f MB/s, server CPU %.3f s)  time ratio %.2f  CPU ratio %.2f\n",
      name, mb, a[1], mb / a[1], a[2], b[1], mb / b[1], b[2], a[1] / b[1], (b[2] > 0 ? a[2] / b[2] : 0) }'
}

parts=${PARTS:-big small burst}
has_part() { case " $parts " in *" $1 "*) return 0 ;; esac; return 1; }
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
fds_of() { ls "/proc/$1/fd" | wc -l; }
fds_before=$(fds_of "$our_pid")
threads_before=$(threads_of "$our_pid")

if has_part big; then
pair RETR --user bench:benchpw "ftp://127.0.0.1:$our_port/big.bin" -o "$work/local/ours.bin" -- \
  --user anonymous:x "ftp://127.0.0.1:$vs_port/big.bin" -o "$work/local/vs.bin"
cmp "$work/local/big.bin" "$work/local/ours.bin"
cmp "$work/local/big.bin" "$work/local/vs.bin"
rm -f "$work/local/ours.bin" "$work/local/vs.bin"
pair STOR --user bench:benchpw -T "$work/local/big.bin" "ftp://127.0.0.1:$our_port/up@N@.bin" -- \
  --user anonymous:x -T "$work/local/big.bin" "ftp://127.0.0.1:$vs_port/up/up@N@.bin"
cmp "$work/local/big.bin" "$work/ours/up1.bin"
cmp "$work/local/big.bin" "$work/vs/pub/up/up1.bin"
fi

# One small file on a new connection each time: the whole session (connect,
# greeting, login, PORT, RETR, 226, QUIT) as curl sees it.
if has_part small; then
  head -c 65536 /dev/urandom >"$work/local/small.bin"
  cp "$work/local/small.bin" "$work/ours/small.bin"
  chmod u+w "$work/vs/pub"; cp "$work/local/small.bin" "$work/vs/pub/small.bin"; chmod 555 "$work/vs/pub"
  small_runs=${SMALL_RUNS:-41}
  one_small() {
    local t0 t1
    t0=$(date +%s%N)
    curl -sS --disable-eprt -P 127.0.0.1 "$@" -o "$work/local/small.out"
    t1=$(date +%s%N)
    cmp -s "$work/local/small.bin" "$work/local/small.out" || { echo "ftp bench: small file came wrong" >&2; exit 1; }
    echo $(((t1 - t0) / 1000))
  }
  o=""; v=""
  for _ in $(seq "$small_runs"); do
    o+="$(one_small --user bench:benchpw "ftp://127.0.0.1:$our_port/small.bin")"$'\n'
    v+="$(one_small --user anonymous:x "ftp://127.0.0.1:$vs_port/small.bin")"$'\n'
  done
  # median, quartiles in ms
  stats() { sort -n | awk '{ a[NR] = $1 } END { printf "%.1f %.1f %.1f", a[int(NR / 2) + 1] / 1000, a[int(NR / 4) + 1] / 1000, a[int(3 * NR / 4) + 1] / 1000 }'; }
  read -r om oq1 oq3 <<<"$(printf '%s' "$o" | stats)"
  read -r vm vq1 vq3 <<<"$(printf '%s' "$v" | stats)"
  awk -v om="$om" -v oq1="$oq1" -v oq3="$oq3" -v vm="$vm" -v vq1="$vq1" -v vq3="$vq3" -v n="$small_runs" 'BEGIN {
    printf "ftp RETR 64 KB on a new connection, %d runs: welkaftp median %.1f ms (quartiles %.1f-%.1f)  vsftpd median %.1f ms (quartiles %.1f-%.1f)  median ratio %.2f\n",
      n, om, oq1, oq3, vm, vq1, vq3, om / vm }'
fi

# Many clients at once, each fetching its own 64 KB file; every file must
# arrive whole.
if has_part burst; then
  mkdir -p "$work/ours/burst" "$work/burstsrc"
  chmod u+w "$work/vs/pub"; mkdir -p "$work/vs/pub/burst"
  max_burst=0
  for n in ${BURSTS:-50 200}; do [ "$n" -gt "$max_burst" ] && max_burst=$n; done
  for i in $(seq "$max_burst"); do
    head -c 65536 /dev/urandom >"$work/burstsrc/f$i"
    cp "$work/burstsrc/f$i" "$work/ours/burst/f$i"
    cp "$work/burstsrc/f$i" "$work/vs/pub/burst/f$i"
  done
  chmod 555 "$work/vs/pub"
  # One burst: prints the wall time, or FAIL when a file did not come whole.
  burst() {  # burst N PORT USER:PASS
    local n=$1 port=$2 auth=$3 cfg="$work/burst.cfg" out="$work/burstout" t0 t1 i bad=0
    rm -rf "$out"; mkdir -p "$out"
    : >"$cfg"
    for i in $(seq "$n"); do
      printf 'url = "ftp://127.0.0.1:%s/burst/f%d"\noutput = "%s/f%d"\n' "$port" "$i" "$out" "$i" >>"$cfg"
    done
    t0=$(date +%s%N)
    curl -sS -Z --parallel-immediate --parallel-max "$n" --disable-eprt -P 127.0.0.1 --user "$auth" \
      --max-time 120 -K "$cfg" 2>"$work/burst.err" || true
    t1=$(date +%s%N)
    for i in $(seq "$n"); do cmp -s "$work/burstsrc/f$i" "$out/f$i" || bad=$((bad + 1)); done
    if [ "$bad" -gt 0 ]; then
      echo "ftp bench: burst of $n on port $port: $bad files not whole; curl said:" >&2
      grep '^curl:' "$work/burst.err" | sed 's/^curl: ([0-9]*) //' | sort | uniq -c | sort -rn | head -3 >&2
      echo "FAIL($bad)"
    else
      awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
    fi
  }
  burst_runs=${BURST_RUNS:-5}
  for n in ${BURSTS:-50 200}; do
    o=""; v=""
    for _ in $(seq "$burst_runs"); do
      o+="$(burst "$n" "$our_port" bench:benchpw) "
      v+="$(burst "$n" "$vs_port" anonymous:x) "
    done
    awk -v n="$n" -v o="$o" -v v="$v" 'function best(s, a, k, i, b, f) {
        k = split(s, a, " "); b = 1e9; f = 0
        for (i = 1; i <= k; i++) { if (a[i] ~ /^FAIL/) f++; else if (a[i] + 0 < b) b = a[i] + 0 }
        return f ? "FAIL" : b }
      BEGIN { ob = best(o); vb = best(v)
        printf "ftp burst of %d clients x 64 KB: welkaftp best %s s (runs: %s)  vsftpd best %s s (runs: %s)  ratio %s\n",
          n, ob, o, vb, v, (ob == "FAIL" || vb == "FAIL") ? "n/a" : sprintf("%.2f", ob / vb) }'
  done
fi

# Nothing left behind once every session has ended.
sleep 1
fds_after=$(fds_of "$our_pid")
threads_after=$(threads_of "$our_pid")
echo "ftp welkaftp after the runs: descriptors $fds_before -> $fds_after, threads $threads_before -> $threads_after"
if [ "$fds_after" -ne "$fds_before" ] || [ "$threads_after" -ne "$threads_before" ]; then
  echo "ftp bench: the server kept descriptors or threads" >&2
  exit 1
fi
