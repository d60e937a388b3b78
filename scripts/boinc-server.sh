#!/usr/bin/env bash
# A real BOINC project server for Sondrel on this machine, loopback only (testbed/server.py):
# the server parts of BOINC built from source, a private MariaDB, a private Apache (CGI and PHP),
# a private PostgreSQL for the journals (with --standby also a hot standby streaming from it), a
# project made by BOINC's make_project with Sondrel deployed into it from the release layout, the
# project's daemons (feeder, transitioner, file deleter, script_validator checking each journal
# and script_assimilator importing it into PostgreSQL, both through sondrel-journal), and BOINC's
# bin/start --cron run as a project's crontab runs it, whose periodic task redraws the report
# page at http://127.0.0.1:PORT/sondrel/report/.
#
#   scripts/boinc-server.sh build
#   scripts/boinc-server.sh start DIR PORT [--release OUT] [--journal BINARY]
#                          [--limit SECONDS] [--standby] [--assimilators N]
#                          [--report-period SECONDS]
#   scripts/boinc-server.sh submit DIR NAME COMMAND_LINE
#   scripts/boinc-server.sh stop DIR
#
# build compiles BOINC 7.20.5 (BOINC_SOURCE_DIR, else fetched and verified by
# scripts/fetch-third-party.sh) in a copy under BOINC_SERVER_BUILD (default build-boinc-server/
# in the repository), since autotools builds in the source tree; a second run reuses it.
# start builds when needed and sets everything up under DIR with Apache on 127.0.0.1:PORT; the
# project's master URL is http://127.0.0.1:PORT/sondrel/. Sondrel comes from the release layout
# OUT, else from one scripts/release.sh writes; the daemons run the journal tool BINARY (default
# build/src/journal/sondrel-journal). --assimilators N runs N script_assimilator instances that
# split the work units with --mod N I; the page is redrawn every --report-period seconds
# (default 3600), from the standby when there is one. Every server lives at most --limit
# seconds (default 3600). DIR/server.env tells the URLs, the ports and the journal databases.
# submit makes one Sondrel work unit NAME whose task runs with COMMAND_LINE (for example
# "-p 31416 -c 5 -n 4": the GUI RPC port of the client it will run under, the cycle length and
# the cycles).
# stop ends the cron, the daemons, Apache, MariaDB and PostgreSQL by their PIDs and removes the
# feeder's shared-memory segment.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PYTHONPATH="$root${PYTHONPATH:+:$PYTHONPATH}" exec python3 -m testbed.server "$@"
