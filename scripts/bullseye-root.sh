#!/usr/bin/env bash
# The Debian 11 (bullseye) root in which the Linux programs shipped to volunteers are built
# (scripts/debian-root.sh's "build" root).
#
#   scripts/bullseye-root.sh path
#   scripts/bullseye-root.sh run [--bind DIR]... [--] COMMAND...
exec "$(dirname "$0")/debian-root.sh" build "$@"
