#!/usr/bin/env bash
# Prints a loopback TCP port that nothing listens on, taken below the kernel's range of
# ephemeral ports (32768 and up), which outgoing connections on loopback take from at any moment.
# Exits 1 when none is found in 100 tries.
for _ in $(seq 1 100); do
  candidate=$((20000 + RANDOM % 12000))
  if ! (exec 3<> "/dev/tcp/127.0.0.1/$candidate") 2> /dev/null; then
    echo "$candidate"
    exit 0
  fi
done
echo "no free port found" >&2
exit 1
