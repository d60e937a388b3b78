#!/usr/bin/env bash
# Lists what the Linux program shipped to volunteers' hosts needs from the host, and fails when
# it needs more than the C library and the dynamic loader, or a newer C library than the oldest
# the README promises.
#
#   scripts/check-linux-binary.sh BINARY
#
# Prints the libraries it needs, the highest glibc symbol version it needs and the symbols that
# need that version. Exit status 0 when it may be shipped, 1 when not, 2 on bad usage.
set -euo pipefail

# The oldest glibc the shipped program runs on, as the README states it.
oldest_glibc=2.35
# The C library, its parts that older systems keep in libraries of their own, and the loader.
allowed_libraries="libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0 librt.so.1 ld-linux-x86-64.so.2"
interpreter=/lib64/ld-linux-x86-64.so.2

[ $# -eq 1 ] || { echo "usage: $0 BINARY" >&2; exit 2; }
binary=$1
[ -f "$binary" ] || { echo "$binary: no such file" >&2; exit 2; }

failed=0
fail() { echo "FAIL: $*"; failed=1; }

header=$(objdump -f "$binary")
grep -q "file format elf64-x86-64" <<< "$header" || fail "$binary is not an x86-64 ELF program"

program_headers=$(objdump -p "$binary")
needed=$(awk '$1 == "NEEDED" { print $2 }' <<< "$program_headers")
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

# Every symbol version it needs (from .gnu.version_r), by library.
versions=$(awk '/^Version References:/ { on = 1; next } on && /required from/ { lib = $3; sub(/:$/, "", lib); next }
               on && NF == 4 { print lib, $4 } on && NF == 0 { on = 0 }' <<< "$program_headers")
others=$(awk '$2 !~ /^GLIBC_[0-9.]+$/ && $2 != "GLIBC_PRIVATE"' <<< "$versions")
[ -z "$others" ] || fail "needs symbol versions beyond glibc's: $(tr '\n' ' ' <<< "$others")"
grep -q "GLIBC_PRIVATE" <<< "$versions" && fail "needs glibc's private symbols"

highest=$(awk '$2 ~ /^GLIBC_[0-9.]+$/ { sub(/^GLIBC_/, "", $2); print $2 }' <<< "$versions" |
  sort -V | tail -1)
echo "highest glibc symbol version: ${highest:-none}"
if [ -n "$highest" ]; then
  echo "symbols that need it:" $(objdump -T "$binary" | awk -v v="(GLIBC_$highest)" 'index($0, v) { print $NF }' |
    sort -u)
  if [ "$(printf '%s\n%s\n' "$highest" "$oldest_glibc" | sort -V | tail -1)" != "$oldest_glibc" ]; then
    fail "needs glibc $highest, newer than the oldest supported, $oldest_glibc"
  elif [ "$highest" != "$oldest_glibc" ]; then
    echo "note: it now runs on glibc $highest; the README and this script still say $oldest_glibc"
  fi
fi

# What BOINC's update_versions reads as the application's API version.
api_version=$(strings "$binary" | grep -E -m1 '^API_VERSION_[0-9]+\.[0-9]+\.[0-9]+$' || true)
if [ -n "$api_version" ]; then
  echo "BOINC API version: ${api_version#API_VERSION_}"
else
  fail "no API_VERSION_ string: libboinc_api is not linked in"
fi

((failed == 0)) || exit 1
echo "$binary needs only the C library (glibc $oldest_glibc or later) and the loader"
