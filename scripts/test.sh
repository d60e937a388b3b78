#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds Sondrel and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The benchmarks are built too (never run here), so that none of them falls behind the code.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSONDREL_BENCH=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600 -LE server
# Each fuzz target briefly over its seed corpus and kept regression inputs.
scripts/fuzz.sh 5
