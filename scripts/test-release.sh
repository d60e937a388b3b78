#!/usr/bin/env bash
# Tests the release: scripts/release.sh builds it into a directory of this run, whose layout is
# held against what BOINC's update_versions and create_work read; the Linux program must need
# nothing beyond the C library (scripts/check-linux-binary.sh, which must also refuse the
# ordinary build's program); and the shipped Linux program runs as a task of Debian's real BOINC
# client (private data directory, loopback port, with demo tasks beside it), whose uploaded
# journal must pass `sondrel-journal check`. Then the shipped Linux programs run in test mode
# inside the Debian 11 root they were built in, against a real client on this machine, the ARM
# ones under qemu-user beside the x86-64 one (scripts/linux-equivalence.sh): each journal must
# pass the check, and the ARM programs' must equal the x86-64 program's after masking. The ARM
# platforms bring the x86-64 one with them, their reference.
#
#   scripts/test-release.sh [--platforms linux,windows,aarch64,armhf]     (default: linux)
#
# Everything it starts is stopped at the end and its directory removed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

platforms=linux
if [ "${1:-}" = --platforms ] && [ $# -eq 2 ]; then
  platforms=$2
elif [ $# -ne 0 ]; then
  echo "usage: $0 [--platforms linux,windows,aarch64,armhf]" >&2
  exit 2
fi
has() { [[ ",$platforms," == *",$1,"* ]]; }
if { has aarch64 || has armhf; } && ! has linux; then platforms=linux,$platforms; fi

scripts/install-deps.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/sondrel-release-XXXXXX")
client=$work/boinc
cleanup() {
  [ -f "$client/boinc.pid" ] && scripts/demo-client.sh stop "$client" > /dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

passed=0 failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
not_ok() { echo "FAILED: $*"; failed=$((failed + 1)); }

version=1.00
out=$work/out
start=$SECONDS
scripts/release.sh --platforms "$platforms" "$version" "$out"
echo "release built in $((SECONDS - start)) s"

# The layout, as update_versions and create_work read it.
if python3 - "$out" "$version" "$platforms" <<'EOF'; then ok "release layout"; else not_ok "release layout"; fi
import os, re, subprocess, sys
import xml.etree.ElementTree as ET

out, version, platforms = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
names = {"linux": ("x86_64-pc-linux-gnu", ""), "windows": ("windows_x86_64", ".exe"),
         "aarch64": ("aarch64-unknown-linux-gnu", ""), "armhf": ("arm-unknown-linux-gnueabihf", "")}
problems = []

def api_version(path):
    text = subprocess.run(["strings", path], capture_output=True, text=True).stdout
    found = re.findall(r"^API_VERSION_(\d+\.\d+\.\d+)$", text, re.M)
    return found[0] if found else None

for platform in platforms:
    name, suffix = names[platform]
    directory = os.path.join(out, "apps", "sondrel", version, name)
    program = f"sondrel_{version}_{name}{suffix}"
    files = sorted(os.listdir(directory))
    if files != sorted([program, "version.xml"]):
        problems.append(f"{directory} holds {files}, not only {program} and version.xml")
        continue
    path = os.path.join(directory, program)
    if not os.access(path, os.X_OK):
        problems.append(f"{program} is not executable")
    doc = ET.parse(os.path.join(directory, "version.xml")).getroot()
    entries = doc.findall("file")
    if doc.tag != "version" or len(entries) != 1:
        problems.append(f"{name}/version.xml: not one <file> in <version>")
        continue
    if entries[0].findtext("physical_name") != program or entries[0].find("main_program") is None:
        problems.append(f"{name}/version.xml does not name {program} as the main program")
    if api_version(path) != "7.20.5":
        problems.append(f"{program} carries API version {api_version(path)!r}, not BOINC 7.20.5's")
    if not api_version(path) or doc.findtext("api_version") != api_version(path):
        problems.append(f"{name}/version.xml: api_version {doc.findtext('api_version')!r}, "
                        f"the program carries {api_version(path)!r}")

template_in = ET.parse(os.path.join(out, "templates", "sondrel_in")).getroot()
if template_in.tag != "input_template" or template_in.find("file_info") is not None:
    problems.append("sondrel_in: an input template without input files was expected")
command = (template_in.findtext("workunit/command_line") or "").split()
options = dict(zip(command[::2], command[1::2]))
if sorted(options) != ["-c", "-n"] or not all(v.isdigit() and int(v) > 0 for v in options.values()):
    problems.append(f"sondrel_in: command line {command} is not -c SECONDS -n CYCLES")
for bound in ("rsc_fpops_est", "rsc_fpops_bound", "rsc_memory_bound", "rsc_disk_bound"):
    if float(template_in.findtext(f"workunit/{bound}") or 0) <= 0:
        problems.append(f"sondrel_in: no {bound}")

template_out = ET.parse(os.path.join(out, "templates", "sondrel_out")).getroot()
info, ref = template_out.find("file_info"), template_out.find("result/file_ref")
if (len(template_out.findall("file_info")) != 1 or info.find("name/OUTFILE_0") is None
        or info.find("url/UPLOAD_URL") is None or info.find("upload_when_present") is None
        or ref is None or ref.find("file_name/OUTFILE_0") is None or ref.findtext("open_name") != "out"):
    problems.append("sondrel_out: the journal (logical name out) as the one uploaded output was expected")

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
EOF

# Each shipped Linux program: its platform, only the C library, glibc 2.31 at most.
linux_programs=()
for entry in linux:x86_64-pc-linux-gnu aarch64:aarch64-unknown-linux-gnu \
  armhf:arm-unknown-linux-gnueabihf; do
  has "${entry%%:*}" || continue
  name=${entry#*:}
  program=$out/apps/sondrel/$version/$name/sondrel_${version}_$name
  linux_programs+=("$program")
  if scripts/check-linux-binary.sh "$program" "$name"; then
    ok "the shipped $name program needs only the C library, glibc 2.31 at most"
  else
    not_ok "the shipped $name program needs more than the C library, or a newer one"
  fi
done

# The checker tells the platforms apart: a program is refused as another platform's.
if ((${#linux_programs[@]} > 1)); then
  if scripts/check-linux-binary.sh "${linux_programs[1]}" x86_64-pc-linux-gnu > "$work/other.txt"; then
    not_ok "check-linux-binary.sh took $(basename "${linux_programs[1]}") for an x86-64 program"
  else
    ok "check-linux-binary.sh refuses a program of another platform"
  fi
fi

if has linux; then
  shipped=${linux_programs[0]}

  # The checker itself refuses a program linked against the system's shared libraries.
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build build -j"$(nproc)" --target sondrel sondrel-journal > /dev/null
  if scripts/check-linux-binary.sh build/sondrel > "$work/ordinary.txt"; then
    not_ok "check-linux-binary.sh accepted the ordinary build's program:"
    cat "$work/ordinary.txt"
  else
    ok "check-linux-binary.sh refuses the ordinary build's program"
  fi

  # The shipped program as a task of the real client, beside demo tasks.
  port=$(scripts/free-port.sh)
  cycles=2 length=2
  scripts/demo-client.sh start "$client" "$port" --demo-tasks --sondrel "$shipped" \
    --cycles "$cycles" --cycle-length "$length" --limit 300 > /dev/null
  uploaded=$client/uploads/sondrel_wu_r0_0
  deadline=$((SECONDS + 180))
  while [ ! -s "$uploaded" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 1; done
  if [ ! -s "$uploaded" ]; then
    not_ok "the shipped program's task did not upload its journal; the client's log:"
    tail -20 "$client/boinc.log"
    cat "$client"/slots/*/stderr.txt 2> /dev/null | tail -20
  elif ! build/src/journal/sondrel-journal check "$uploaded"; then
    not_ok "the shipped program's journal does not pass sondrel-journal check"
  elif ! grep -qx "hostid;4242" "$uploaded" || [ "$(grep -c ' cycle[0-9]*$' "$uploaded")" -lt "$cycles" ]; then
    not_ok "the shipped program's journal lacks the task's host id or its cycles:"
    cat "$uploaded"
  else
    ok "the shipped program ran as a task of the real client; its journal passes the check"
  fi
  scripts/demo-client.sh stop "$client" > /dev/null 2>&1 || true

  # In test mode inside Debian 11, against a real client: x86-64 natively, ARM under qemu-user.
  start=$SECONDS
  if scripts/linux-equivalence.sh build/src/journal/sondrel-journal "${linux_programs[@]}"; then
    ok "the shipped Linux programs ran inside Debian 11 ($((SECONDS - start)) s); their journals pass the check and agree"
  else
    not_ok "the shipped Linux programs inside Debian 11"
  fi
fi

echo "release: $passed passed, $failed failed"
((failed == 0))
