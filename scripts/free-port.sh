#!/usr/bin/env bash
# Prints a loopback TCP port that nothing listens on (testbed/process.py's free_port); exits 1
# when none is found.
PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}" exec python3 -m testbed.process free-port
