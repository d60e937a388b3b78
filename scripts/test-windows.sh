#!/usr/bin/env bash
# Builds sondrel.exe, the whole program for 64-bit Windows, and its tests with mingw-w64 from the
# BOINC and pugixml sources, runs the tests under wine in a fresh wine prefix, then the
# equivalence test of the Linux and the Windows program against a real client. Installs what is
# missing from Debian packages first, so it runs on a fresh machine; says how long each step took.
#
# BOINC 7.20.5 and pugixml 1.13 come from scripts/fetch-third-party.sh: BOINC_SOURCE_DIR and
# PUGIXML_SOURCE_DIR when set, else checkouts of the pinned commits it keeps or fetches.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh cmake make ccache g++-mingw-w64-x86-64-posix wine wine64 \
  googletest opencl-c-headers boinc-client python3

BOINC_SOURCE_DIR=$(scripts/fetch-third-party.sh boinc)
PUGIXML_SOURCE_DIR=$(scripts/fetch-third-party.sh pugixml)
export BOINC_SOURCE_DIR PUGIXML_SOURCE_DIR

build=${SONDREL_WINDOWS_BUILD_DIR:-build-windows}
linux_build=${SONDREL_BUILD_DIR:-build}
times=()
step() {  # name, command...
  local name=$1 start=$SECONDS
  shift
  "$@"
  times+=("$name: $((SECONDS - start)) s")
}

step configure cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release
step "libboinc, libboinc_api, pugixml" cmake --build "$build" -j"$(nproc)" \
  --target boinc boinc_api pugixml
step sondrel.exe cmake --build "$build" -j"$(nproc)" --target sondrel
step "tests (build)" cmake --build "$build" -j"$(nproc)"

# A wine prefix of this run only; its server is stopped and the prefix removed at the end.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/sondrel-wine-XXXXXX")
export WINEPREFIX
export WINEDEBUG=-all
# Wine would load its own OpenCL.dll in place of the fake one.
export WINEDLLOVERRIDES=opencl=n
finish() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  printf '%s\n' "${times[@]}"
}
trap finish EXIT
# The server is started, and the prefix set up, before CTest: a server started by the first test
# keeps CTest's output pipe open and CTest waits on it.
wineserver -p
wine cmd /c exit </dev/null

# A test whose program wine fails to start (seen once on a cold machine: the test ended in
# 0.02 s without a line of its own) is run once more; a test that fails twice fails the run.
step "tests (run under wine)" ctest --test-dir "$build" --output-on-failure -j"$(nproc)" \
  --timeout 300 --repeat until-pass:2

# The equivalence test needs the Linux program and sondrel-journal (built by scripts/test.sh).
if [ ! -x "$linux_build/sondrel" ] || [ ! -x "$linux_build/src/journal/sondrel-journal" ]; then
  scripts/install-deps.sh
  cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$linux_build" -j"$(nproc)" --target sondrel sondrel-journal
fi
step "equivalence (Linux and Windows against one client)" \
  scripts/windows-equivalence.sh "$linux_build" "$build"
