#!/usr/bin/env bash
# Builds the platform layer, the GPU probes and detection and their tests for 64-bit Windows
# with mingw-w64, and runs the tests under wine in a fresh wine prefix. Installs what is missing
# from Debian packages first, so it runs on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh cmake make g++-mingw-w64-x86-64-posix wine wine64 \
  googletest libboinc-app-dev opencl-c-headers

build=${SONDREL_WINDOWS_BUILD_DIR:-build-windows}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$(nproc)"

# A wine prefix of this run only; its server is stopped and the prefix removed at the end.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/sondrel-wine-XXXXXX")
export WINEPREFIX
export WINEDEBUG=-all
# Wine would load its own OpenCL.dll in place of the fake one.
export WINEDLLOVERRIDES=opencl=n
finish() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap finish EXIT
# The server is started, and the prefix set up, before CTest: a server started by the first test
# keeps CTest's output pipe open and CTest waits on it.
wineserver -p
wine cmd /c exit </dev/null

ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300
