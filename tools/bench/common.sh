# Sourced by the benchmark scripts (matrix.sh, mount_rounds.sh): a work
# directory with a loop device over a file in it, and their removal, with
# the FUSE daemon and the mount, on every way out; sizes and medians.
#
# Before loop_start the caller sets `dir` (where the work directory goes)
# and `name` (the script's name, for messages); it may define
# `cleanup_extra`, run first by the cleanup.  loop_start sets `work`, `img`,
# `mnt`, `log` and `loopdev`; the caller sets `daemon` to the daemon's pid
# while one runs.

# A size given as a number with m or g, in MiB.
size_in_mib() {
  case $1 in
    *g|*G) echo $(( ${1%[gG]} * 1024 )) ;;
    *m|*M) echo "${1%[mM]}" ;;
    *) echo "$name: a size is a number with m or g" >&2; exit 2 ;;
  esac
}

# The median of the numbers on standard input, one per line (0 for none).
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

loop_cleanup() {
  set +e
  if declare -F cleanup_extra >/dev/null; then cleanup_extra; fi
  if [ -n "${daemon:-}" ]; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null
    kill "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
  fi
  mountpoint -q "$mnt" && umount "$mnt"
  [ -n "${loopdev:-}" ] && losetup -d "$loopdev"
  rm -rf "$work"
}

# Makes the work directory and a loop device with direct I/O over a file of
# $1 MiB in it (preallocated where the file system can).
loop_start() {
  work=$(mktemp -d "$dir/tav_bench_work.XXXXXX")
  img=$work/loop.img
  mnt=$work/mnt
  log=$work/log
  loopdev=""
  daemon=""
  mkdir -p "$mnt"
  : > "$log"
  trap loop_cleanup EXIT
  trap 'exit 130' INT TERM
  truncate -s "${1}M" "$img"
  fallocate -l "${1}M" "$img" 2>/dev/null || true
  loopdev=$(losetup --direct-io=on --show -f "$img" 2>/dev/null || losetup --show -f "$img")
}
