#!/usr/bin/env bash
# Starts and stops a BOINC client on a private data directory and a loopback port, with nothing
# leaving the machine; optionally with demo projects whose tasks really run, and with Sondrel
# itself as the task of a project of its own (testbed/client.py; its help tells every option).
#
#   scripts/demo-client.sh start DIR PORT [--release R] [--demo-tasks] [--short-tasks BINARY]
#                          [--sondrel BINARY] [--cycles N] [--cycle-length SECONDS]
#                          [--sondrel-tasks N] [--password PW] [--ncpus N] [--limit SECONDS]
#                          [--accelerator] [--odd-names]
#   scripts/demo-client.sh resume-short-tasks DIR
#   scripts/demo-client.sh restart DIR | stop-client DIR | start-client DIR
#   scripts/demo-client.sh stop DIR
clone=$(cd "$(dirname "$0")/.." && pwd)
PYTHONPATH="$clone${PYTHONPATH:+:$PYTHONPATH}" exec python3 -m testbed.client "$@"
