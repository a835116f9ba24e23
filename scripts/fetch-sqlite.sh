#!/usr/bin/env bash
# fetch-sqlite.sh DIR: puts SQLite's amalgamation (sqlite3.c, sqlite3.h) into DIR, made from the
# source of Debian's sqlite3 package of the version installed here, so that the Windows build links
# the same SQLite as the Linux one. The source entry is a copy of the machine's own archive entry,
# kept in a sources folder of its own that only this download reads.
set -euo pipefail
dir=$1
[ -f "$dir/sqlite3.c" ] && [ -f "$dir/sqlite3.h" ] && exit 0
mkdir -p "$dir"
work=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
apt_dir=$work/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"

# The machine's deb822 entries with Types: deb become deb-src entries; one-line entries likewise.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -e 's/^Types:.*$/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n -e 's/^deb \(.*\)$/deb-src \1/p' "$f" >>"$apt_dir/sources.list.d/src.list"
done
opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
      -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
apt-get "${opts[@]}" -qq update
version=$(dpkg-query -W -f='${Version}' sqlite3 2>/dev/null || true)
pkg=sqlite3
[ -n "$version" ] && pkg="sqlite3=$version"
(cd "$work" && apt-get "${opts[@]}" -qq --download-only source "$pkg" >/dev/null)
(cd "$work" && dpkg-source --no-check -x ./*.dsc src >/dev/null)
(cd "$work/src" && ./configure --quiet >/dev/null && make -s sqlite3.c >/dev/null)
cp "$work/src/sqlite3.c" "$work/src/sqlite3.h" "$dir/"
echo "SQLite amalgamation $(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$dir/sqlite3.h") in $dir"
