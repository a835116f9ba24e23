#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are there.
# With --windows, the cross toolchain and wine of the Windows build instead.
set -euo pipefail
if [ "${1:-}" = "--windows" ]; then
  pkgs=(cmake make g++-mingw-w64-i686-posix mingw-w64-tools tcl googletest libboost-dev
        sqlite3 dpkg-dev wine wine32:i386)
else
  pkgs=(cmake make g++ pkg-config clang libclang-rt-14-dev
        libsqlite3-dev sqlite3 libssl-dev openssl libboost-dev libcurl4-openssl-dev
        libgtest-dev libgmock-dev libbenchmark-dev procps util-linux
        postgresql libpq-dev
        systemd binutils python3 chromium help2man man-db strace)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# wine's 32-bit loader comes from the i386 side of the archive.
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
