#!/usr/bin/env bash
# RETR and STOR of a 256 MB file over loopback with curl in active mode,
# against libwelkaftp (served by the test host, build/release/bin/ftp_testhost)
# and against Debian's vsftpd serving the same file, both started here on
# loopback ports with their own settings in a temporary folder. Prints the
# best wall time of five runs, the server's CPU time for that run, and the
# ratios ours / vsftpd (goal: time <= 1, CPU <= 1).
#   bench/comm/ftp/run.sh            (MB=256 by default; MB=64 for a quick look)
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

pair RETR --user bench:benchpw "ftp://127.0.0.1:$our_port/big.bin" -o "$work/local/ours.bin" -- \
  --user anonymous:x "ftp://127.0.0.1:$vs_port/big.bin" -o "$work/local/vs.bin"
cmp "$work/local/big.bin" "$work/local/ours.bin"
cmp "$work/local/big.bin" "$work/local/vs.bin"
rm -f "$work/local/ours.bin" "$work/local/vs.bin"
pair STOR --user bench:benchpw -T "$work/local/big.bin" "ftp://127.0.0.1:$our_port/up@N@.bin" -- \
  --user anonymous:x -T "$work/local/big.bin" "ftp://127.0.0.1:$vs_port/up/up@N@.bin"
cmp "$work/local/big.bin" "$work/ours/up1.bin"
cmp "$work/local/big.bin" "$work/vs/pub/up/up1.bin"
