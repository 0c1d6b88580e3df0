#!/usr/bin/env bash
# XFS and the FUSE mount of tav_standalone in alternating rounds on one loop
# device, for one fio job: each round formats the device with mkfs.xfs and
# runs the job on a file written once in full, and formats it with tav_mkfs,
# mounts it with the daemon and runs the same job on a file of the mount
# (XFS first in odd rounds, the mount first in even ones).
# Prints MiB/s per round, the ratio mount/XFS per round and the median of
# the ratios, and the daemon's CPU time per round.  On a noisy device the
# per-round ratios are the figures to read: both sides of a round meet the
# device in the same phase.
#
# Usage: tools/bench/mount_rounds.sh [--rw MODE] [--bs SIZE] [--depth N]
#                                    [--rounds N] [--time SEC] [--size SIZE]
#                                    [--dir DIR] [--build DIR]
# Defaults: --rw write --bs 1m --depth 8 --rounds 5 --time 3 --size 1024m
# --dir /var/tmp.  Needs root (losetup, mount), fio and xfsprogs
# (scripts/setup.sh installs them), and a built tav_standalone and tav_mkfs.
# Everything it makes (backing file, loop device, mounts, daemon) is removed
# on every way out.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
name=mount_rounds.sh
source "$top/tools/bench/common.sh"
rw=write
bs=1m
depth=8
rounds=5
secs=3
size_mib=1024
dir=/var/tmp
build=$top/build

usage() {
  sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}

while [ $# -gt 0 ]; do
  case $1 in
    --rw) rw=$2; shift ;;
    --bs) bs=$2; shift ;;
    --depth) depth=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --time) secs=$2; shift ;;
    --size) size_mib=$(size_in_mib "$2"); shift ;;
    --dir) dir=$2; shift ;;
    --build) build=$2; shift ;;
    -h|--help) usage 0 ;;
    *) echo "mount_rounds.sh: unknown argument $1" >&2; usage 2 >&2 ;;
  esac
  shift
done

case $rw in
  read|write|randread|randwrite) ;;
  *) echo "mount_rounds.sh: --rw takes read, write, randread or randwrite" >&2; exit 2 ;;
esac
standalone=$build/tools/standalone/tav_standalone
mkfs_tav=$build/tools/mkfs/tav_mkfs
for f in "$standalone" "$mkfs_tav"; do
  [ -x "$f" ] || { echo "mount_rounds.sh: $f is missing: build first (scripts/build.sh build)" >&2; exit 1; }
done
for tool in fio losetup mkfs.xfs mount umount mountpoint; do
  command -v "$tool" >/dev/null || { echo "mount_rounds.sh: $tool is missing: run scripts/setup.sh" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "mount_rounds.sh: needs root for losetup and mount" >&2; exit 1; }

# Room for tav's metadata and for the file beside it (the same size as the
# matrix script's device).
loop_start $(( 2 * size_mib + size_mib / 8 + 512 ))
echo "loop device $loopdev over $img; fio $rw bs=$bs iodepth=$depth, ${secs} s per run," \
     "$rounds rounds" >&2

file=$(cat /proc/sys/kernel/random/uuid) # the mount's files are named by uuid

precondition() { # file: written once in full
  fio --name=p --filename="$1" --rw=write --bs=1m --iodepth=8 --ioengine=libaio --direct=1 \
      --size="${size_mib}M" --minimal >> "$log" 2>&1
}
job() { # file -> MiB/s (reads plus writes)
  fio --name=j --filename="$1" --rw="$rw" --bs="$bs" --iodepth="$depth" --ioengine=libaio --direct=1 \
      --size="${size_mib}M" --time_based --runtime="$secs" --minimal 2>>"$log" |
    awk -F';' '{ printf "%d\n", ($7 + $48) / 1024 }'
}
cpu_ticks() { # pid -> user plus system ticks so far
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

xfs_side() { # sets x: XFS made on the device, the job on its file
  mkfs.xfs -f -q "$loopdev" >> "$log" 2>&1
  mount "$loopdev" "$mnt"
  precondition "$mnt/$file"
  x=$(job "$mnt/$file")
  umount "$mnt"
}
tav_side() { # sets m and ticks: tav made on the device, the job on a file of the mount
  "$mkfs_tav" -i libaio -f "$loopdev" >> "$log" 2>&1
  "$standalone" -i libaio -p "$loopdev" -f "$mnt" 2>> "$log" &
  daemon=$!
  # The mount serves once statfs answers (it is refused until the instance
  # has started).
  for ((i = 0; i < 100; i++)); do
    case $(stat -f -c %T "$mnt" 2>/dev/null) in *fuse*) break ;; esac
    kill -0 "$daemon" 2>/dev/null || { echo "mount_rounds.sh: the daemon exited:" >&2; tail -5 "$log" >&2; exit 1; }
    sleep 0.1
  done
  precondition "$mnt/$file"
  local t0 t1
  t0=$(cpu_ticks "$daemon")
  m=$(job "$mnt/$file")
  t1=$(cpu_ticks "$daemon")
  ticks=$((t1 - t0))
  umount "$mnt"
  wait "$daemon" || true
  daemon=""
}

printf '%-6s %10s %10s %7s %14s\n' round "xfs MiB/s" "tav MiB/s" ratio "daemon ticks"
ratios=""
for ((r = 1; r <= rounds; r++)); do
  # Every second round runs the mount first, so that a device drifting in
  # the course of a round favours neither side.
  if ((r % 2)); then xfs_side; tav_side; else tav_side; xfs_side; fi
  ratio=$(awk -v a="$m" -v b="$x" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
  ratios+="$ratio"$'\n'
  printf '%-6s %10s %10s %7s %14s\n' "$r" "$x" "$m" "$ratio" "$ticks"
done
printf 'median of the ratios: %s\n' "$(printf '%s' "$ratios" | median)"
