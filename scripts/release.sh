#!/usr/bin/env bash
# Builds Sondrel for volunteers' hosts and lays it out as a BOINC project installs an application
# version (BOINC's tools/update_versions reads apps/, create_work reads templates/):
#
#   scripts/release.sh [--platforms linux,windows,aarch64,armhf] VERSION OUT
#
#   OUT/apps/sondrel/VERSION/PLATFORM/sondrel_VERSION_PLATFORM[.exe]   for each platform:
#       x86_64-pc-linux-gnu (linux), windows_x86_64 (windows),
#       aarch64-unknown-linux-gnu (aarch64), arm-unknown-linux-gnueabihf (armhf)
#   OUT/apps/sondrel/VERSION/PLATFORM/version.xml
#   OUT/templates/sondrel_in     the work unit: no input file, the command line -c and -n
#   OUT/templates/sondrel_out    the result: one output file, the journal, uploaded
#
# VERSION is written as update_versions reads it, "1.00" for version number 100. Platforms are
# named by their short names or BOINC's; linux and windows by default. The Linux programs are
# linked with BOINC, pugixml and the C++ runtime built in (cmake/shippable.cmake), built inside
# a Debian 11 root (scripts/bullseye-root.sh: GCC 10 and glibc 2.31, the oldest C library they
# then need; the ARM ones with its cross compilers, cmake/linux-*.cmake), and checked by
# scripts/check-linux-binary.sh; the Windows program is the mingw-w64 build, linked statically.
# BOINC 7.20.5 and pugixml 1.13 are built from the trees scripts/fetch-third-party.sh gives
# (BOINC_SOURCE_DIR and PUGIXML_SOURCE_DIR when set). Build
# directories: build-shippable, build-shippable-aarch64, build-shippable-armhf (the prefix is
# SONDREL_SHIPPABLE_BUILD_DIR) and build-windows (SONDREL_WINDOWS_BUILD_DIR), kept between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

app=sondrel
# The task: 180 cycles of 60 seconds, three hours of watching. rsc_fpops_bound lets the task run
# for far longer than that on the fastest host before the client calls its time exceeded;
# the journal of a host with a hundred tasks is a few MB, max_nbytes bounds it at 100 MB. The
# client holds the journal to max_nbytes, then gzips it in place (gzip_when_done: one gzip member
# under the same name) before it uploads it; sondrel-journal reads it either way.
# A work unit is one look at whichever host runs it: one replica, and a failed one is not sent
# again (the work unit fails and reaches the assimilator as such; the next one serves the host).
cycle_length=60
cycle_count=180

usage() {
  echo "usage: $0 [--platforms linux,windows,aarch64,armhf] VERSION OUT" >&2
  exit 2
}

platforms=linux,windows
while [ $# -gt 0 ]; do
  case "$1" in
    --platforms) [ $# -ge 2 ] || usage; platforms=$2; shift 2 ;;
    --platforms=*) platforms=${1#--platforms=}; shift ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
version=$1
out=$2
[[ "$version" =~ ^[0-9]+\.[0-9][0-9]$ ]] ||
  { echo "VERSION must be written like 1.00 (version number 100), not '$version'" >&2; exit 2; }
# The Linux platforms: short name, BOINC's name, the toolchain file of the cross build.
linux_platforms=(
  "linux   x86_64-pc-linux-gnu          -"
  "aarch64 aarch64-unknown-linux-gnu    cmake/linux-aarch64.cmake"
  "armhf   arm-unknown-linux-gnueabihf  cmake/linux-armhf.cmake"
)
build_windows=0 linux_builds=()
IFS=, read -r -a platform_list <<< "$platforms"
for platform in "${platform_list[@]}"; do
  case "$platform" in
    windows|windows_x86_64) build_windows=1; continue ;;
  esac
  found=""
  for entry in "${linux_platforms[@]}"; do
    read -r short boinc_name _ <<< "$entry"
    [ "$platform" = "$short" ] || [ "$platform" = "$boinc_name" ] && found=$entry
  done
  [ -n "$found" ] ||
    { echo "unknown platform '$platform' (linux, windows, aarch64, armhf)" >&2; exit 2; }
  read -r short _ <<< "$found"
  [[ " ${linux_builds[*]} " == *" $short "* ]] || linux_builds+=("$short")
done
((${#linux_builds[@]} || build_windows)) || usage

BOINC_SOURCE_DIR=$(scripts/fetch-third-party.sh boinc)
PUGIXML_SOURCE_DIR=$(scripts/fetch-third-party.sh pugixml)
export BOINC_SOURCE_DIR PUGIXML_SOURCE_DIR

packages=(binutils)
((${#linux_builds[@]})) && packages+=(mmdebstrap)
((build_windows)) && packages+=(build-essential cmake ccache g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64)
scripts/install-deps.sh "${packages[@]}"


mkdir -p "$out"
out=$(realpath "$out")
version_dir=$out/apps/$app/$version

# version.xml of one platform directory: its one file is the main program; the API version is
# the one update_versions would find in the program, written out so that the client always
# gets it.
write_version_xml() {
  local dir=$1 file=$2 api
  api=$(strings "$dir/$file" | grep -E -m1 '^API_VERSION_[0-9]+\.[0-9]+\.[0-9]+$' || true)
  [ -n "$api" ] || { echo "$file carries no BOINC API version: libboinc_api is missing" >&2; exit 1; }
  cat > "$dir/version.xml" <<EOF
<version>
    <file>
        <physical_name>$file</physical_name>
        <main_program/>
    </file>
    <api_version>${api#API_VERSION_}</api_version>
</version>
EOF
}

# update_versions takes every file of a platform directory into the version: it is emptied first.
fresh_platform_dir() {
  rm -rf "${version_dir:?}/$1"
  mkdir -p "$version_dir/$1"
}

# The Linux programs, each built inside the Debian 11 root, stripped there by its own binutils.
((${#linux_builds[@]})) && scripts/bullseye-root.sh path > /dev/null
for entry in "${linux_platforms[@]}"; do
  read -r short platform toolchain <<< "$entry"
  [[ " ${linux_builds[*]} " == *" $short "* ]] || continue
  build=${SONDREL_SHIPPABLE_BUILD_DIR:-build-shippable}
  cross=()
  strip_tool=strip
  if [ "$toolchain" != - ]; then
    build=$build-$short
    cross=(-DCMAKE_TOOLCHAIN_FILE="$root/$toolchain")
    strip_tool=$(sed -n 's/^set(CMAKE_C_COMPILER \(.*\)-gcc)$/\1/p' "$toolchain")-strip
  fi
  echo "== Linux ($platform): $build, inside Debian 11"
  # A build directory configured by another CMake (the host's, or another root's) starts afresh.
  stamp="$build/.configured-in"
  root_path=$(scripts/bullseye-root.sh path)
  if [ -d "$build" ] && [ "$(cat "$stamp" 2> /dev/null)" != "$root_path" ]; then
    rm -rf "$build"
  fi
  mkdir -p "$build"
  echo "$root_path" > "$stamp"
  start=$SECONDS
  scripts/bullseye-root.sh run --bind "$BOINC_SOURCE_DIR" --bind "$PUGIXML_SOURCE_DIR" -- \
    bash -c 'set -e
      cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Release -DSONDREL_SHIPPABLE=ON "${@:5}" \
        -DBOINC_SOURCE_DIR="$2" -DPUGIXML_SOURCE_DIR="$3" > /dev/null
      cmake --build "$1" -j"$(nproc)" --target sondrel > /dev/null
      "$4" -o "$1/sondrel.stripped" "$1/sondrel"' \
    build "$build" "$BOINC_SOURCE_DIR" "$PUGIXML_SOURCE_DIR" "$strip_tool" "${cross[@]}"
  echo "built in $((SECONDS - start)) s"
  file=${app}_${version}_${platform}
  fresh_platform_dir "$platform"
  cp "$build/sondrel.stripped" "$version_dir/$platform/$file"
  chmod 755 "$version_dir/$platform/$file"
  scripts/check-linux-binary.sh "$version_dir/$platform/$file" "$platform"
  write_version_xml "$version_dir/$platform" "$file"
  echo "$file: $(stat -c %s "$build/sondrel") bytes, $(stat -c %s "$version_dir/$platform/$file") stripped"
done

if ((build_windows)); then
  platform=windows_x86_64
  build=${SONDREL_WINDOWS_BUILD_DIR:-build-windows}
  echo "== Windows ($platform): $build"
  start=$SECONDS
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$build" -j"$(nproc)" --target sondrel > /dev/null
  echo "built in $((SECONDS - start)) s"
  [ -f "$build/sondrel.exe" ] || { echo "$build/sondrel.exe was not built" >&2; exit 1; }
  file=${app}_${version}_${platform}.exe
  fresh_platform_dir "$platform"
  x86_64-w64-mingw32-strip -o "$version_dir/$platform/$file" "$build/sondrel.exe"
  chmod 755 "$version_dir/$platform/$file"
  # Linked statically: no DLL of the mingw-w64 runtime, BOINC or pugixml beside the system's.
  dlls=$(x86_64-w64-mingw32-objdump -p "$version_dir/$platform/$file" |
    awk '/DLL Name:/ { print $3 }' | sort -u)
  echo "DLLs needed:" $dlls
  foreign=$(grep -viE '^(kernel32|advapi32|user32|shell32|ws2_32|msvcrt|ole32|oleaut32|gdi32|psapi|iphlpapi|userenv|bcrypt|shlwapi|version|winmm|secur32|crypt32|ntdll)\.dll$' <<< "$dlls" || true)
  [ -z "$foreign" ] || { echo "$file needs DLLs that Windows does not have:" $foreign >&2; exit 1; }
  write_version_xml "$version_dir/$platform" "$file"
  echo "$file: $(stat -c %s "$build/sondrel.exe") bytes, $(stat -c %s "$version_dir/$platform/$file") stripped"
fi

# The templates create_work takes by default for this application (templates/APP_in, APP_out).
# The program's output file is the logical file "out", the journal.
mkdir -p "$out/templates"
cat > "$out/templates/${app}_in" <<EOF
<input_template>
    <workunit>
        <command_line>-c $cycle_length -n $cycle_count</command_line>
        <rsc_fpops_est>100000000000000</rsc_fpops_est>
        <rsc_fpops_bound>10000000000000000</rsc_fpops_bound>
        <rsc_memory_bound>500000000</rsc_memory_bound>
        <rsc_disk_bound>200000000</rsc_disk_bound>
        <delay_bound>604800</delay_bound>
        <min_quorum>1</min_quorum>
        <target_nresults>1</target_nresults>
        <max_error_results>1</max_error_results>
        <max_total_results>1</max_total_results>
        <max_success_results>1</max_success_results>
    </workunit>
</input_template>
EOF
cat > "$out/templates/${app}_out" <<'EOF'
<output_template>
    <file_info>
        <name><OUTFILE_0/></name>
        <generated_locally/>
        <upload_when_present/>
        <gzip_when_done/>
        <max_nbytes>100000000</max_nbytes>
        <url><UPLOAD_URL/></url>
    </file_info>
    <result>
        <file_ref>
            <file_name><OUTFILE_0/></file_name>
            <open_name>out</open_name>
        </file_ref>
    </result>
</output_template>
EOF

echo "== $out"
(cd "$out" && find apps templates -type f | sort)
