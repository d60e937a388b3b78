#!/usr/bin/env bash
# scripts/raw-texts.py: on a small made-up tree it tells escaped, raw, constant and undecided
# arguments apart, looks only at the writers it names, and exits 1 naming what the list lacks;
# on the pinned BOINC 7.20.5 and 8.2.15 trees the project's list covers every raw text, and a
# list without 8.2's additions is caught on 8.2.15 only.
#
# The pinned trees come from scripts/fetch-third-party.sh (SONDREL_BOINC_GIT, as CI sets it, or
# BOINC_SOURCE_DIR / BOINC_8_SOURCE_DIR); without a local source that part is skipped (exit 77).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
script=$root/scripts/raw-texts.py
list=$root/src/client/raw_texts.cpp

work=$(mktemp -d "${TMPDIR:-/tmp}/sondrel-raw-texts-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# Runs the script; leaves its status in $status and its stdout and stderr in $out.
status=0 out=""
run() {
  out=$(timeout 60 python3 "$script" "$@" 2>&1)
  status=$?
}

# --- A made-up tree: every writer file the script reads, most of them empty.
tree=$work/tree
for f in client/cs_statefile.cpp client/project.cpp client/result.cpp client/app.cpp \
  client/time_stats.cpp client/net_stats.cpp client/auto_update.cpp lib/hostinfo.cpp \
  lib/coproc.cpp lib/opencl_boinc.cpp lib/proxy_info.cpp lib/app_ipc.cpp; do
  mkdir -p "$(dirname "$tree/$f")"
  : > "$tree/$f"
done
cat > "$tree/client/client_types.cpp" << 'EOF'
int WORKUNIT::write(MIOFILE& out, bool gui) {
    char buf[256];
    xml_escape(name, buf, sizeof(buf));
    out.printf(
        "<workunit>\n"
        "    <name>%s</name>\n"
        "    <rsc_fpops_est>%*.*f</rsc_fpops_est>\n"
        "    <app_name>%s</app_name>\n",
        buf, 5, 2, rsc_fpops_est,
        app_name
    );
    if (strlen(new_text)) out.printf("    <new_text>%s</new_text>\n", wu.new_text.c_str());
    out.printf("    <odd_text>%s</odd_text>\n", pick_text(gui));
    out.printf("    <flag>%s</flag>\n", gui ? "yes" : "no");
    out.printf("    <percent>100%%</percent><literal>%s</literal>\n", "fixed");
    // out.printf("<commented>%s</commented>\n", commented);
    /* out.printf("<commented_block>%s</commented_block>\n", commented); */
    out.printf("</workunit>\n");
    return 0;
}
EOF
cat > "$tree/lib/wslinfo.cpp" << 'EOF'
void WSL_DISTRO::write_xml(MIOFILE& f) {
    char dn[256];
    xml_escape(distro_name.c_str(), dn, sizeof(dn));
    f.printf("<distro_name>%s</distro_name>\n<docker_version>%s</docker_version>\n",
        dn, docker_version.c_str());
}
EOF
cat > "$tree/client/gui_rpc_server_ops.cpp" << 'EOF'
static void handle_auth1(MIOFILE& fout) {
    fout.printf("<nonce>%s</nonce>\n", nonce);
}
static void handle_get_state(GUI_RPC_CONN& grc) {
    grc.mfout.printf("<state_text>%s</state_text>\n", state_text);
}
EOF
made_list=$work/made_raw_texts.cpp
cat > "$made_list" << 'EOF'
constexpr std::array<Element, 3> elements = {{
    {"app_name", Written::raw},
    {"name", Written::raw},
    {"wsl", Written::block},
}};
EOF

run "$tree" "$made_list"
missing_line=$(grep '^raw-texts: missing' <<< "$out")
# what                                   pattern in the output                                     expected
made_cases=(
  "raw through c_str(), not listed|^raw +new_text +client/client_types.cpp:12: wu.new_text.c_str\(\) \[MISSING\]|yes"
  "a function's result, undecided|^undecided +odd_text .*pick_text\(gui\) \[MISSING\]|yes"
  "escaped buffer, listed: to look at|^escaped +name +client/client_types.cpp:4: buf \[listed: look at it\]|yes"
  "the argument after the * widths|^raw +app_name +client/client_types.cpp:4: app_name \[listed\]|yes"
  "a raw text inside the WSL block|^raw +docker_version .*\[MISSING inside wsl\]|yes"
  "a handler of a read reply|^raw +state_text +client/gui_rpc_server_ops.cpp:5: state_text \[MISSING\]|yes"
  "escaped inside the block, not listed|distro_name|no"
  "a handler of an unread reply|nonce|no"
  "a conditional of literals|flag|no"
  "a literal argument|literal|no"
  "commented-out writers|commented|no"
)
if [ "$status" -ne 1 ]; then
  fail "made-up tree: status $status (1 expected): $out"
elif [ "$missing_line" != "raw-texts: missing from the list: docker_version (inside wsl), new_text, odd_text, state_text" ]; then
  fail "made-up tree: the summary names '$missing_line': $out"
else
  pass "made-up tree: exit 1 naming what the list lacks"
fi
for case in "${made_cases[@]}"; do
  what=${case%%|*} rest=${case#*|}
  expected=${rest##*|} pattern=${rest%|*}
  if grep -Eq -- "$pattern" <<< "$out"; then found=yes; else found=no; fi
  if [ "$found" = "$expected" ]; then
    pass "made-up tree: $what"
  else
    fail "made-up tree: $what: '$pattern' found: $found, expected: $expected; output: $out"
  fi
done

# Listed inside blocks, the WSL version is covered; the rest stays missing.
sed 's/{"app_name", Written::raw},/&\n    {"docker_version", Written::raw, true},/' "$made_list" > "$work/with_docker.cpp"
run "$tree" "$work/with_docker.cpp"
if [ "$status" -ne 1 ] || ! grep -q '^raw-texts: missing from the list: new_text, odd_text, state_text$' <<< "$out"; then
  fail "a version listed inside blocks is still reported: status $status: $out"
else
  pass "a version listed inside blocks is covered"
fi

# Bad input: each refused with status 2 and a reason.
mkdir -p "$work/not-a-tree"
rm "$tree/lib/proxy_info.cpp"
# arguments                                                   reason in the message
bad_cases=(
  "$work/not-a-tree $list|is not a BOINC source tree"
  "$tree $list|no such writer file in this tree: lib/proxy_info.cpp"
  "$root/README.md $list|is not a BOINC source tree"
)
for case in "${bad_cases[@]}"; do
  read -r -a arguments <<< "${case%%|*}"
  run "${arguments[@]}"
  if [ "$status" -ne 2 ] || ! grep -qF -- "${case#*|}" <<< "$out"; then
    fail "refusal '${case#*|}': status $status: $out"
  else
    pass "refused: ${case#*|}"
  fi
done
run
[ "$status" -eq 2 ] && pass "no argument: usage" || fail "no argument: status $status"

# --- The pinned trees.
trees=()
for release in boinc boinc-8.2.15; do
  if ! got=$("$root/scripts/fetch-third-party.sh" "$release" 2> "$work/fetch-err"); then
    if [ -n "${BOINC_SOURCE_DIR:-}${BOINC_8_SOURCE_DIR:-}" ] ||
      { [ -n "${SONDREL_BOINC_GIT:-}" ] && [ -d "${SONDREL_BOINC_GIT}" ]; }; then
      fail "no $release tree from the local source given: $(cat "$work/fetch-err")"
      continue
    fi
    echo "skipped: the pinned BOINC trees (no $release tree could be fetched and no local copy" \
      "was given: set SONDREL_BOINC_GIT to a copy of BOINC's repository): $(cat "$work/fetch-err")"
    ((failures == 0)) || exit 1
    exit 77
  fi
  trees+=("$release=$got")
done

# The pinned tree, the list, and the status and summary expected.
without_82=$work/without_82.cpp
grep -v -e '"sub_appname"' -e '"docker_version"' "$list" > "$without_82"
pinned_cases=(
  "boinc|$list|0|the list covers every raw text"
  "boinc-8.2.15|$list|0|the list covers every raw text"
  "boinc|$without_82|0|the list covers every raw text"
  "boinc-8.2.15|$without_82|1|missing from the list: docker_version, docker_version (inside wsl), sub_appname"
)
for case in "${pinned_cases[@]}"; do
  IFS='|' read -r release case_list expected summary <<< "$case"
  path=""
  for t in "${trees[@]}"; do [ "${t%%=*}" = "$release" ] && path=${t#*=}; done
  [ -n "$path" ] || continue
  run "$path" "$case_list"
  what="$release with $(basename "$case_list")"
  if [ "$status" -ne "$expected" ] || ! grep -q "^raw-texts: $summary" <<< "$out"; then
    fail "$what: status $status (expected $expected, '$summary'): $out"
  else
    pass "$what: $summary"
  fi
done

((failures == 0)) || { echo "$failures failed"; exit 1; }
