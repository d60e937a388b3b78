#!/usr/bin/env bash
# Lists what the Linux program shipped to volunteers' hosts needs from the host, and fails when
# it needs more than the C library and the dynamic loader, or a newer C library than the oldest
# docs/building-and-releasing.md promises.
#
#   scripts/check-linux-binary.sh BINARY [PLATFORM]
#
# Prints its platform (BOINC's name: x86_64-pc-linux-gnu, aarch64-unknown-linux-gnu,
# arm-unknown-linux-gnueabihf), the libraries it needs, the highest glibc symbol version it
# needs (the glibc floor) and the symbols that need that version. With PLATFORM, the program
# must be for that platform. Exit status 0 when it may be shipped, 1 when not, 2 on bad usage.
set -euo pipefail

# The oldest glibc the shipped programs run on, as docs/building-and-releasing.md states it:
# Debian 11's, which they are built against.
oldest_glibc=2.31

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BINARY [PLATFORM]" >&2; exit 2; }
binary=$1
expected_platform=${2:-}
[ -f "$binary" ] || { echo "$binary: no such file" >&2; exit 2; }

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The platform, from the ELF header: BOINC's name for it, its loader, and the C library's
# parts that older systems keep in libraries of their own. readelf reads every architecture.
header=$(readelf -h "$binary" 2> /dev/null) || { echo "$binary is not an ELF file" >&2; exit 1; }
machine=$(sed -n 's/^ *Machine: *//p' <<< "$header")
class=$(sed -n 's/^ *Class: *//p' <<< "$header")
flags=$(sed -n 's/^ *Flags: *//p' <<< "$header")
platform="" interpreter="" loader=""
case "$class/$machine" in
  ELF64/*X86-64*)
    platform=x86_64-pc-linux-gnu interpreter=/lib64/ld-linux-x86-64.so.2 ;;
  ELF64/AArch64)
    platform=aarch64-unknown-linux-gnu interpreter=/lib/ld-linux-aarch64.so.1 ;;
  ELF32/ARM)
    platform=arm-unknown-linux-gnueabihf interpreter=/lib/ld-linux-armhf.so.3
    grep -q "hard-float ABI" <<< "$flags" || fail "an ARM program without the hard-float ABI" ;;
  *) fail "$binary is a $class $machine program, for none of the Linux platforms shipped" ;;
esac
loader=$(basename "$interpreter")
echo "platform: ${platform:-unknown} ($class, $machine)"
[ -z "$expected_platform" ] || [ "$platform" = "$expected_platform" ] ||
  fail "a program for ${platform:-an unknown platform}, not $expected_platform"
allowed_libraries="libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0 librt.so.1 $loader"

dynamic=$(readelf -d "$binary")
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<< "$dynamic")
echo "libraries needed:" $needed
for library in $needed; do
  case " $allowed_libraries " in
    *" $library "*) ;;
    *) fail "needs $library, which is not part of the C library" ;;
  esac
done

actual_interpreter=$(readelf -l "$binary" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
[ "$actual_interpreter" = "$interpreter" ] ||
  fail "loader is '$actual_interpreter', not $interpreter"

# Every symbol version it needs (.gnu.version_r), by library.
versions=$(readelf -V -W "$binary" | awk '/^Version needs section/ { on = 1; next }
  /^Version (symbols|definition) section/ { on = 0 }
  on && /File:/ { for (i = 1; i <= NF; i++) if ($i == "File:") lib = $(i + 1); next }
  on && /Name:/ { for (i = 1; i <= NF; i++) if ($i == "Name:") print lib, $(i + 1) }')
others=$(awk '$2 !~ /^GLIBC_[0-9.]+$/ && $2 != "GLIBC_PRIVATE"' <<< "$versions")
[ -z "$others" ] || fail "needs symbol versions beyond glibc's: $(tr '\n' ' ' <<< "$others")"
grep -q "GLIBC_PRIVATE" <<< "$versions" && fail "needs glibc's private symbols"

highest=$(awk '$2 ~ /^GLIBC_[0-9.]+$/ { sub(/^GLIBC_/, "", $2); print $2 }' <<< "$versions" |
  sort -V | tail -1)
echo "highest glibc symbol version: ${highest:-none}"
if [ -n "$highest" ]; then
  echo "symbols that need it:" $(readelf --dyn-syms -W "$binary" |
    awk -v v="@GLIBC_$highest" '{ for (i = 1; i <= NF; i++) if (index($i, v)) { n = $i; sub(/@.*/, "", n); print n } }' |
    sort -u)
  if [ "$(printf '%s\n%s\n' "$highest" "$oldest_glibc" | sort -V | tail -1)" != "$oldest_glibc" ]; then
    fail "needs glibc $highest, newer than the oldest supported, $oldest_glibc"
  fi
  echo "glibc floor: $highest (runs on glibc $highest or later; the oldest supported is $oldest_glibc)"
fi

# What BOINC's update_versions reads as the application's API version.
api_version=$(strings "$binary" | grep -E -m1 '^API_VERSION_[0-9]+\.[0-9]+\.[0-9]+$' || true)
if [ -n "$api_version" ]; then
  echo "BOINC API version: ${api_version#API_VERSION_}"
else
  fail "no API_VERSION_ string: libboinc_api is not linked in"
fi

((failed == 0)) || exit 1
echo "$binary needs only the C library (glibc ${highest:-$oldest_glibc} or later) and the loader"
