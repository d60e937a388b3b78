#!/usr/bin/env bash
# scripts/fetch-third-party.sh: a tag that names another commit is refused and leaves nothing, an
# interrupted fetch is never taken as good, a given source tree of another release is refused,
# and a verified checkout is fetched once and then reused without the repository.
#
# The repositories are local ones made here. The fetch of the real pinned commit needs a local
# copy of pugixml's repository: SONDREL_PUGIXML_GIT when it is a directory, else the clone's
# own verified checkout; without either, that part is skipped (exit 77).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fetch=$root/scripts/fetch-third-party.sh
pinned_boinc=4774e1cbe0ad13cb9a6f7fffbb626a417316f61d
pinned_pugixml=a0e064336317c9347a91224112af9933598714e9

work=$(mktemp -d "${TMPDIR:-/tmp}/sondrel-fetch-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# Runs the script with only the given settings (NAME=VALUE ...) and the store $work/store-$case;
# leaves its status in $status, its stdout in $out, its stderr in $err.
status=0 out="" err=""
run() {
  local store=$1 library=$2
  shift 2
  env -u BOINC_SOURCE_DIR -u PUGIXML_SOURCE_DIR -u SONDREL_BOINC_GIT -u SONDREL_PUGIXML_GIT \
    SONDREL_THIRD_PARTY_DIR="$store" "$@" "$fetch" "$library" > "$work/out" 2> "$work/err"
  status=$?
  out=$(cat "$work/out") err=$(cat "$work/err")
}

# What a store holds besides the lock files.
store_contents() { [ -d "$1" ] && (cd "$1" && find . -mindepth 1 -maxdepth 1 ! -name '*.lock' | sort); }

# A repository with FILE holding LINE, tagged TAG (annotated when the fourth argument is given).
make_repo() {
  local dir=$1 tag=$2 file=$3 line=$4 annotated=${5:-}
  git init -q "$dir"
  mkdir -p "$(dirname "$dir/$file")"
  printf '%s\n' "$line" > "$dir/$file"
  git -C "$dir" add -A
  git -C "$dir" -c user.name=test -c user.email=test@localhost commit -q -m "the release"
  if [ -n "$annotated" ]; then
    git -C "$dir" -c user.name=test -c user.email=test@localhost tag -a -m release "$tag"
  else
    git -C "$dir" tag "$tag"
  fi
}

boinc_line='#define BOINC_VERSION_STRING "7.20.5"'
pugixml_line='#	define PUGIXML_VERSION 1130 // 1.13'

# --- A repository whose tag names another commit: refused, the pinned commit named, nothing kept.
# library  variable            tag                         file             line              annotated
cases=(
  "boinc   SONDREL_BOINC_GIT   client_release/7.20/7.20.5  version.h        boinc_line        -"
  "boinc   SONDREL_BOINC_GIT   client_release/7.20/7.20.5  version.h        boinc_line        yes"
  "pugixml SONDREL_PUGIXML_GIT v1.13                       src/pugixml.hpp  pugixml_line      -"
  "pugixml SONDREL_PUGIXML_GIT v1.13                       src/pugixml.hpp  pugixml_line      yes"
)
n=0
for case in "${cases[@]}"; do
  read -r library variable tag file line annotated <<< "$case"
  n=$((n + 1))
  repo=$work/repo-wrong-$n
  [ "$annotated" = - ] && annotated=""
  make_repo "$repo" "$tag" "$file" "${!line}" "$annotated"
  pinned_var=pinned_$library
  run "$work/store-wrong-$n" "$library" "$variable=$repo"
  what="$library, tag $tag of another commit${annotated:+ (annotated)}"
  if [ "$status" -ne 1 ] || [ -n "$out" ]; then
    fail "$what: status $status, stdout '$out' (refusal expected)"
  elif ! grep -q "refused" <<< "$err" || ! grep -q "${!pinned_var}" <<< "$err"; then
    fail "$what: the message does not say it refused the commit for the pinned one: $err"
  elif [ -n "$(store_contents "$work/store-wrong-$n")" ]; then
    fail "$what: the store keeps $(store_contents "$work/store-wrong-$n")"
  else
    pass "$what: refused, nothing kept"
  fi
done

# --- A repository without the tag: no clone, nothing kept.
make_repo "$work/repo-untagged" v1.12 src/pugixml.hpp "$pugixml_line"
run "$work/store-untagged" pugixml SONDREL_PUGIXML_GIT="$work/repo-untagged"
if [ "$status" -ne 1 ] || [ -n "$out" ] || [ -n "$(store_contents "$work/store-untagged")" ]; then
  fail "a repository without tag v1.13: status $status, stdout '$out', store $(store_contents "$work/store-untagged")"
else
  pass "a repository without the tag: refused, nothing kept"
fi

# --- A given source tree: taken when its version file names the release, refused otherwise,
# and never replaced by a fetch (the repository given beside it would be refused anyway).
# library  variable            file             line                                   expected
given_cases=(
  "boinc   BOINC_SOURCE_DIR    version.h        #define BOINC_VERSION_STRING \"7.20.5\"  0"
  "boinc   BOINC_SOURCE_DIR    version.h        #define BOINC_VERSION_STRING \"7.20.4\"  1"
  "boinc   BOINC_SOURCE_DIR    version.h        #define BOINC_VERSION_STRING \"7.20.50\" 1"
  "boinc   BOINC_SOURCE_DIR    lib/version.h    #define BOINC_VERSION_STRING \"7.20.5\"  1"
  "pugixml PUGIXML_SOURCE_DIR  src/pugixml.hpp  #	define PUGIXML_VERSION 1130 // 1.13    0"
  "pugixml PUGIXML_SOURCE_DIR  src/pugixml.hpp  #	define PUGIXML_VERSION 1120 // 1.12    1"
  "pugixml PUGIXML_SOURCE_DIR  src/pugixml.hpp  #	define PUGIXML_VERSION 11300 // x      1"
  "pugixml PUGIXML_SOURCE_DIR  pugixml.hpp      #	define PUGIXML_VERSION 1130 // 1.13    1"
)
n=0
for case in "${given_cases[@]}"; do
  n=$((n + 1))
  read -r library variable file rest <<< "$case"
  expected=${rest##* }
  line=${rest% *}
  line=${line%"${line##*[![:space:]]}"}
  tree=$work/given-$n
  mkdir -p "$(dirname "$tree/$file")"
  printf '%s\n' "$line" > "$tree/$file"
  run "$work/store-given-$n" "$library" "$variable=$tree/../given-$n" \
    SONDREL_BOINC_GIT="$work/repo-wrong-1" SONDREL_PUGIXML_GIT="$work/repo-wrong-3"
  what="$variable with $file '$line'"
  if [ "$expected" = 0 ]; then
    if [ "$status" -ne 0 ] || [ "$out" != "$tree" ]; then
      fail "$what: status $status, stdout '$out' ($tree expected)"
    else
      pass "$what: taken"
    fi
  elif [ "$status" -ne 1 ] || [ -n "$out" ] || ! grep -q "$variable" <<< "$err"; then
    fail "$what: status $status, stdout '$out', stderr '$err' (a refusal naming $variable expected)"
  elif [ -n "$(store_contents "$work/store-given-$n")" ]; then
    fail "$what: refused, but a fetch was tried instead"
  else
    pass "$what: refused"
  fi
done
run "$work/store-given-none" boinc BOINC_SOURCE_DIR="$work/no-such-dir"
if [ "$status" -ne 1 ] || [ -n "$out" ]; then
  fail "BOINC_SOURCE_DIR naming no directory: status $status, stdout '$out'"
else
  pass "BOINC_SOURCE_DIR naming no directory: refused"
fi

# --- What an interrupted fetch leaves is not taken, even when it looks finished: a temporary
# directory with a whole tree and the mark, a target without the mark, a target whose mark
# names the commit but whose HEAD is another.
plant_interrupted() {  # STORE KIND
  local store=$1 kind=$2
  mkdir -p "$store"
  case "$kind" in
    temporary)
      mkdir -p "$store/.pugixml-1.13.fetch-Ab12Cd"
      cp -r "$work/repo-wrong-3" "$store/.pugixml-1.13.fetch-Ab12Cd/tree"
      echo "$pinned_pugixml" > "$store/.pugixml-1.13.fetch-Ab12Cd/tree/.git/sondrel-verified" ;;
    unmarked)
      cp -r "$work/repo-wrong-3" "$store/pugixml-1.13" ;;
    moved)
      cp -r "$work/repo-wrong-3" "$store/pugixml-1.13"
      echo "$pinned_pugixml" > "$store/pugixml-1.13/.git/sondrel-verified" ;;
  esac
  touch "$store/pugixml-1.13/stray-from-before" 2> /dev/null || true
}
for kind in temporary unmarked moved; do
  store=$work/store-interrupted-$kind
  plant_interrupted "$store" "$kind"
  run "$store" pugixml SONDREL_PUGIXML_GIT="$work/repo-wrong-3"
  if [ "$status" -ne 1 ] || [ -n "$out" ]; then
    fail "interrupted fetch ($kind): status $status, stdout '$out' (taken as good)"
  elif [ -n "$(store_contents "$store")" ]; then
    fail "interrupted fetch ($kind): left $(store_contents "$store") after a refused fetch"
  else
    pass "interrupted fetch ($kind): not taken, removed"
  fi
done

# --- The pinned commit itself, from a local copy of pugixml's repository.
mirror=""
if [ -n "${SONDREL_PUGIXML_GIT:-}" ] && [ -d "$SONDREL_PUGIXML_GIT" ]; then
  mirror=$SONDREL_PUGIXML_GIT
elif [ -f "$root/third_party/pugixml-1.13/.git/sondrel-verified" ]; then
  mirror=$root/third_party/pugixml-1.13
fi
if [ -z "$mirror" ]; then
  echo "skipped: fetching the pinned commit (no local copy of pugixml's repository:" \
    "set SONDREL_PUGIXML_GIT to one)"
  ((failures == 0)) || exit 1
  exit 77
fi

for kind in fresh temporary unmarked moved; do
  store=$work/store-pinned-$kind
  [ "$kind" = fresh ] || plant_interrupted "$store" "$kind"
  run "$store" pugixml SONDREL_PUGIXML_GIT="$mirror"
  target=$store/pugixml-1.13
  if [ "$status" -ne 0 ] || [ "$out" != "$target" ]; then
    fail "pinned commit ($kind): status $status, stdout '$out', stderr '$err'"
  elif [ "$(git -C "$target" rev-parse HEAD)" != "$pinned_pugixml" ]; then
    fail "pinned commit ($kind): $target is at $(git -C "$target" rev-parse HEAD)"
  elif [ -e "$target/stray-from-before" ] || [ "$(store_contents "$store")" != "./pugixml-1.13" ]; then
    fail "pinned commit ($kind): the store holds $(store_contents "$store"), or the earlier tree's files"
  elif [ "$(git -C "$target" rev-parse --is-shallow-repository)" != true ]; then
    fail "pinned commit ($kind): the clone is not shallow"
  else
    pass "pinned commit ($kind): fetched and verified"
  fi
done

# Fetched once, then taken without the repository.
store=$work/store-pinned-fresh
run "$store" pugixml SONDREL_PUGIXML_GIT="$work/no-such-repository"
if [ "$status" -ne 0 ] || [ "$out" != "$store/pugixml-1.13" ]; then
  fail "a verified checkout is not reused: status $status, stdout '$out', stderr '$err'"
else
  pass "a verified checkout is reused without the repository"
fi

((failures == 0)) || { echo "$failures failed"; exit 1; }
