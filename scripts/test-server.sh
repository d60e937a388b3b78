#!/usr/bin/env bash
# The end-to-end test on a real BOINC project server: builds the server parts of BOINC once
# (BOINC 7.20.5 from scripts/fetch-third-party.sh), then runs the test that
# has Debian's real client attach to it, run Sondrel and report, with the project's validator
# and assimilator calling sondrel-journal.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/boinc-server.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSONDREL_SERVER_TESTS=ON
cmake --build build -j"$(nproc)" --target sondrel sondrel-journal demo_science_app
# Verbose: the log shows each step and the daemons' calls of sondrel-journal.
ctest --test-dir build -V -L server --timeout 1200
