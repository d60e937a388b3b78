#!/usr/bin/env bash
# Finds or fetches the sources of one third-party release the builds need, checks that it is
# that release, and prints the absolute path of its tree on stdout (messages go to stderr).
#
#   scripts/fetch-third-party.sh boinc|boinc-8.2.15|pugixml
#
#   boinc         BOINC 7.20.5, tag client_release/7.20/7.20.5, commit 4774e1cbe0ad13cb9a6f7fffbb626a417316f61d
#   boinc-8.2.15  BOINC 8.2.15, tag client_release/8.2/8.2.15,  commit 3422898505b74c637a4b530a94b63be90bdf025b
#                 (an annotated tag: the commit it names is pinned); BOINC_8_SOURCE_DIR for a checkout
#   pugixml       pugixml 1.13, tag v1.13,                      commit a0e064336317c9347a91224112af9933598714e9
#
# In this order:
# 1. BOINC_SOURCE_DIR / PUGIXML_SOURCE_DIR, a checkout of the user's own: taken when its
#    version.h / src/pugixml.hpp names the release, refused otherwise.
# 2. The checkout an earlier run fetched into SONDREL_THIRD_PARTY_DIR (default third_party/ in
#    the clone, ignored by git), taken only when it carries the mark written after it was
#    verified and its HEAD is still the pinned commit.
# 3. A fresh `git clone --depth 1 --branch TAG` from SONDREL_BOINC_GIT / SONDREL_PUGIXML_GIT
#    (default: the upstream repositories on GitHub; a mirror or a local copy for offline work),
#    made in a temporary directory beside the target, kept only when HEAD is the pinned commit
#    and then renamed into place. A refused or interrupted fetch leaves nothing that a later run
#    takes as good.
#
# Exit status 0 with the path printed, 1 when no verified tree can be had, 2 on bad usage.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

say() { echo "fetch-third-party: $*" >&2; }
die() { say "$*"; exit 1; }

case "${1:-}" in
  boinc)
    release="BOINC 7.20.5" folder=boinc-7.20.5 tag=client_release/7.20/7.20.5
    commit=4774e1cbe0ad13cb9a6f7fffbb626a417316f61d
    given_var=BOINC_SOURCE_DIR url_var=SONDREL_BOINC_GIT
    default_url=https://github.com/BOINC/boinc.git
    version_file=version.h
    version_pattern='^#define BOINC_VERSION_STRING "7\.20\.5"'
    ;;
  boinc-8.2.15)
    release="BOINC 8.2.15" folder=boinc-8.2.15 tag=client_release/8.2/8.2.15
    commit=3422898505b74c637a4b530a94b63be90bdf025b
    given_var=BOINC_8_SOURCE_DIR url_var=SONDREL_BOINC_GIT
    default_url=https://github.com/BOINC/boinc.git
    version_file=version.h
    version_pattern='^#define BOINC_VERSION_STRING "8\.2\.15"'
    ;;
  pugixml)
    release="pugixml 1.13" folder=pugixml-1.13 tag=v1.13
    commit=a0e064336317c9347a91224112af9933598714e9
    given_var=PUGIXML_SOURCE_DIR url_var=SONDREL_PUGIXML_GIT
    default_url=https://github.com/zeux/pugixml.git
    version_file=src/pugixml.hpp
    version_pattern='^#[[:space:]]*define PUGIXML_VERSION 1130\b'
    ;;
  *)
    echo "usage: $0 boinc|boinc-8.2.15|pugixml" >&2
    exit 2
    ;;
esac
[ $# -eq 1 ] || { echo "usage: $0 boinc|boinc-8.2.15|pugixml" >&2; exit 2; }

is_release() { [ -f "$1/$version_file" ] && grep -Eq "$version_pattern" "$1/$version_file"; }

# 1. The user's own checkout.
given=${!given_var:-}
if [ -n "$given" ]; then
  [ -d "$given" ] || die "$given_var=$given: no such directory"
  is_release "$given" ||
    die "$given_var=$given is not $release ($version_file does not name it); point it at $release, or unset it to fetch tag $tag"
  realpath "$given"
  exit 0
fi

store=${SONDREL_THIRD_PARTY_DIR:-$root/third_party}
target=$store/$folder
# Written into the checkout's .git after the commit was verified: a tree without it, or whose
# HEAD has moved, is not taken.
mark=.git/sondrel-verified

is_good() {
  [ -f "$1/$mark" ] && [ "$(cat "$1/$mark")" = "$commit" ] &&
    [ "$(git -C "$1" rev-parse --verify -q HEAD 2> /dev/null)" = "$commit" ] && is_release "$1"
}

# 2. A checkout verified by an earlier run.
if is_good "$target"; then
  realpath "$target"
  exit 0
fi

command -v git > /dev/null || "$root/scripts/install-deps.sh" git
mkdir -p "$store"
# One fetch at a time per folder; whoever waited finds the other's result.
exec 9> "$store/.$folder.lock"
flock 9
if is_good "$target"; then
  realpath "$target"
  exit 0
fi

# What an interrupted run left: its temporary directories, or a target without the mark.
rm -rf "$store/.$folder.fetch-"*
if [ -e "$target" ]; then
  say "$target is not a verified checkout of $release (an interrupted fetch?): fetching afresh"
  rm -rf "$target"
fi

# 3. A fresh clone. A local repository is cloned through file:// so that it is shallow too.
url=${!url_var:-$default_url}
[ -d "$url" ] && url=file://$(realpath "$url")
tmp=$(mktemp -d "$store/.$folder.fetch-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM HUP
say "fetching $release (tag $tag) from $url"
git clone --quiet --depth 1 --branch "$tag" -c advice.detachedHead=false "$url" "$tmp/tree" >&2 ||
  die "could not clone tag $tag of $url (set $url_var to a mirror or a local copy of the repository, or $given_var to a checkout of $release)"
head=$(git -C "$tmp/tree" rev-parse HEAD)
[ "$head" = "$commit" ] ||
  die "refused: tag $tag of $url is commit $head, not $commit, the pinned commit of $release; nothing was kept"
is_release "$tmp/tree" || die "refused: commit $commit of $url does not hold $release ($version_file)"
echo "$commit" > "$tmp/tree/$mark"
mv -T "$tmp/tree" "$target"
say "verified $release at commit $commit: $target"
realpath "$target"
