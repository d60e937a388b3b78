#!/usr/bin/env bash
# Debian roots made from Debian's packages with mmdebstrap, each named by what it is for:
#
#   build           Debian 11 (bullseye), in which the Linux programs shipped to volunteers are
#                   built (scripts/bullseye-root.sh): glibc 2.31, the oldest C library they then
#                   need; bullseye's compilers (GCC 10 for x86-64, and its cross compilers for
#                   aarch64 and armhf), CMake, ccache, libpci's headers and the config.h Debian's
#                   BOINC package was configured with, for each of the three architectures, and
#                   the C library of each, so that the ARM programs run in it too (qemu-user).
#   client-7.16.16  Debian 11's boinc-client
#   client-8.0.4    Debian 13's (trixie)
#   client-8.2.15   Debian's unstable (sid) boinc-client, which the client matrix checks is
#                   8.2.15 before it trusts it
#
#   scripts/debian-root.sh NAME path
#   scripts/debian-root.sh NAME made
#   scripts/debian-root.sh NAME run [--bind DIR]... [--] COMMAND...
#
# path makes the root when it is not there yet and prints its path; made prints it only when it
# is there already (status 1 otherwise). The root is kept in
# SONDREL_CACHE_DIR (default ${XDG_CACHE_HOME:-~/.cache}/sondrel), in a folder named by a hash of
# the suite, mirror and package list, so a change of the list makes a new root and an unchanged
# one is reused (a few minutes to make, then nothing). mmdebstrap makes it without root rights
# where user namespaces allow it (--mode=unshare), else as root (--mode=root); it is made beside
# and renamed into place once complete, under a lock, so two callers never make it twice.
# run runs COMMAND inside the root, in the current directory, with the clone, each DIR (at the
# same paths), /proc, /dev (and /sys for a client) and the build root's own ccache directory
# mounted; the network is the host's, so a program inside reaches 127.0.0.1 as outside. Mounts
# live in a namespace of the command's own and go away with it. The command is exec'd all the way down (unshare, chroot),
# so its PID is that of the process that called run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root_of_clone=$(cd "$here/.." && pwd)

usage() {
  echo "usage: $0 build|client-7.16.16|client-8.0.4|client-8.2.15 path | made | run [--bind DIR]... [--] COMMAND..." >&2
  exit 2
}

name=${1:-}
shift || true
mirror=${SONDREL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
foreign=()
aptopts=()
hook=""
# The clients read the host's description from /sys as they would outside.
sys_bind=1
case "$name" in
  build)
    suite=bullseye folder=bullseye sys_bind=0
    packages=(build-essential cmake ccache make libpci-dev libboinc-app-dev
      g++-aarch64-linux-gnu g++-arm-linux-gnueabihf libc6:arm64 libc6:armhf)
    # Foreign architectures whose libboinc-app-dev and libpci-dev are unpacked (not installed:
    # they share paths with the native ones) under /opt/sondrel/ARCH.
    foreign=(arm64 armhf)
    hook='set -e; mkdir -p "$1/opt/sondrel"; cd "$1/opt/sondrel"
    for arch in '"${foreign[*]}"'; do
      chroot "$1" sh -c "cd /opt/sondrel && apt-get download -q libboinc-app-dev:$arch libpci-dev:$arch" > /dev/null
      for deb in *_"$arch".deb; do dpkg-deb -x "$deb" "$arch"; done
      rm -f *_"$arch".deb
    done'
    ;;
  client-7.16.16) suite=bullseye folder=$name packages=(boinc-client) ;;
  client-8.0.4) suite=trixie folder=$name packages=(boinc-client) ;;
  client-8.2.15)
    suite=sid folder=$name packages=(boinc-client)
    # Unstable's Release file may have outlived its Valid-Until date on a mirror's copy.
    aptopts=(--aptopt='Acquire::Check-Valid-Until "false"')
    ;;
  *) usage ;;
esac
cache=${SONDREL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/sondrel}
if [ "$name" = build ]; then
  key=$(printf '%s\n' "$suite" "$mirror" "${packages[@]}" "${foreign[@]}" "layout 1" | sha256sum | cut -c1-16)
else
  key=$(printf '%s\n' "$suite" "$mirror" "${packages[@]}" "${aptopts[@]}" "client layout 1" | sha256sum | cut -c1-16)
fi
root=$cache/$folder-$key
complete=$root/.sondrel-complete

say() { echo "debian-root ($name): $*" >&2; }
die() { say "$*"; exit 1; }

make_root() {
  [ -f "$complete" ] && return 0
  command -v mmdebstrap > /dev/null || "$here/install-deps.sh" mmdebstrap
  mkdir -p "$cache"
  exec 9> "$cache/.$folder-$key.lock"
  flock 9
  [ -f "$complete" ] && return 0
  rm -rf "$cache/.$folder-$key.making-"*
  local started=$SECONDS
  making=$(mktemp -d "$cache/.$folder-$key.making-XXXXXX")
  trap 'rm -rf "$making"' EXIT
  local tmp=$making
  say "making a Debian $suite root from $mirror in $root (a few minutes, once)"
  local args=(--variant=apt --include="$(IFS=,; echo "${packages[*]}")" "${aptopts[@]}")
  ((${#foreign[@]})) && args+=(--architectures=amd64,"$(IFS=,; echo "${foreign[*]}")")
  [ -n "$hook" ] && args+=(--customize-hook="$hook")
  args+=(--format=tar "$suite" "$tmp/root.tar" "$mirror")
  if ! mmdebstrap --mode=unshare "${args[@]}" > "$tmp/mmdebstrap.log" 2>&1; then
    [ "$(id -u)" -eq 0 ] || { tail -20 "$tmp/mmdebstrap.log" >&2; die "mmdebstrap failed (rootless)"; }
    say "no user namespace for mmdebstrap here: making it as root"
    mmdebstrap --mode=root "${args[@]}" > "$tmp/mmdebstrap.log" 2>&1 ||
      { tail -20 "$tmp/mmdebstrap.log" >&2; die "mmdebstrap failed"; }
  fi
  mkdir "$tmp/root"
  if [ "$(id -u)" -eq 0 ]; then
    tar -xf "$tmp/root.tar" -C "$tmp/root" --same-owner
  else
    unshare -r tar -xf "$tmp/root.tar" -C "$tmp/root" --exclude='./dev/*'
  fi
  rm -f "$tmp/root.tar"
  touch "$tmp/root/.sondrel-complete"
  rm -rf "$root"
  mv -T "$tmp/root" "$root"
  rm -rf "$making"
  say "made in $((SECONDS - started)) s"
}

case "${1:-}" in
  path)
    [ $# -eq 1 ] || usage
    make_root
    echo "$root"
    ;;
  made)
    [ $# -eq 1 ] || usage
    [ -f "$complete" ] || exit 1
    echo "$root"
    ;;
  run)
    shift
    binds=("$root_of_clone")
    while [ $# -gt 0 ]; do
      case "$1" in
        --bind) [ $# -ge 2 ] || usage; binds+=("$(realpath "$2")"); shift 2 ;;
        --) shift; break ;;
        *) break ;;
      esac
    done
    [ $# -gt 0 ] || usage
    make_root
    # Only the build root compiles and has a ccache directory.
    ccache_dir=""
    if [ "$name" = build ]; then ccache_dir=$cache/ccache-$suite; mkdir -p "$ccache_dir"; fi
    # Inside a mount namespace of its own (and a user namespace when not root): bind mounts,
    # then chroot, then the command in the directory it was called from.
    ns=(unshare --mount --propagation private)
    [ "$(id -u)" -eq 0 ] || ns=(unshare --map-root-user --mount --propagation private)
    exec "${ns[@]}" bash -c '
      set -e
      root=$1 ccache_dir=$2 dir=$3 sys_bind=$4; shift 4
      binds=()
      while [ "$1" != -- ]; do binds+=("$1"); shift; done
      shift
      mount --rbind /proc "$root/proc"
      [ "$sys_bind" = 1 ] && mount --rbind /sys "$root/sys"
      mount --rbind /dev "$root/dev"
      if [ -n "$ccache_dir" ]; then
        mkdir -p "$root/ccache"
        mount --bind "$ccache_dir" "$root/ccache"
      fi
      for b in "${binds[@]}"; do
        mkdir -p "$root$b"
        mount --rbind "$b" "$root$b"
      done
      exec chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/tmp \
        LANG=C.UTF-8 CCACHE_DIR=/ccache bash -c "cd \"\$0\" && exec \"\$@\"" "$dir" "$@"
    ' debian-root "$root" "$ccache_dir" "$(pwd)" "$sys_bind" "${binds[@]}" -- "$@"
    ;;
  *) usage ;;
esac
