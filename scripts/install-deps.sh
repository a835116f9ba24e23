#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are there.
set -euo pipefail
pkgs=(cmake make g++ pkg-config clang libclang-rt-14-dev
      libsqlite3-dev sqlite3 libssl-dev openssl libboost-dev libcurl4-openssl-dev
      libgtest-dev libgmock-dev libbenchmark-dev procps util-linux
      postgresql libpq-dev
      systemd binutils python3 chromium help2man man-db strace)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
