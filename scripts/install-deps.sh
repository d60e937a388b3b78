#!/usr/bin/env bash
# Installs what building, testing and the demo need, from Debian packages, when missing; with
# package names as arguments, those packages instead.
set -euo pipefail
if (($#)); then
  packages=("$@")
else
  packages=(
    build-essential cmake pkg-config ccache clang libclang-rt-dev
    libboinc-app-dev libpugixml-dev libpci-dev pci.ids
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    boinc-client python3
    ocl-icd-libopencl1 ocl-icd-opencl-dev pocl-opencl-icd
    libsqlite3-dev libpq-dev libssl-dev zlib1g-dev postgresql chromium
    libmariadb-dev mariadb-server
  )
  # npm fetches the report's charting library at build time; any nodejs with npm will do.
  command -v npm > /dev/null || packages+=(npm)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi
