#!/usr/bin/env bash
# Builds the binary packages of the source package debian/ with
# dpkg-buildpackage, from a copy of this checkout's files (tracked and new,
# as they are in the working tree) in OUT/src/kbxclient, so that the
# checkout stays clean and the products (.deb, .changes, .buildinfo) land in
# OUT/ and nowhere else:
#
#   tools/packaging/debian-build.sh pc OUT    the PC's packages
#   tools/packaging/debian-build.sh ppc OUT   the appliance's module, cross
#                                             (-a powerpc -Pcross,nocheck)
#
# Its debian/changelog is made afresh too, of one entry: version U-R, U the
# project's version (project(VERSION) in CMakeLists.txt), R the Debian
# revision KBX_DEB_REVISION (default 1); KBX_DEB_MAINTAINER its Maintainer
# (default that of debian/control). OUT is made afresh. The appliance's build takes the target deps of
# tools/build-target-deps.sh from KBX_TARGET_DEPS (default
# build/ppc-deps of this checkout, built when missing). KBX_JOBS sets
# the parallelism (default 4). File times come from the last commit.
set -euo pipefail
if [ $# -ne 2 ] || { [ "$1" != pc ] && [ "$1" != ppc ]; }; then
  echo "usage: $0 pc|ppc OUT" >&2
  exit 2
fi
kind=$1
cd "$(dirname "$0")/../.."
top=$PWD
out=$(realpath -m -- "$2")
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export KBX_TARGET_DEPS=${KBX_TARGET_DEPS:-$top/build/ppc-deps}
rm -rf "$out"
src=$out/src/kbxclient
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && printf '%s\0' "$f"
done | tar --null -T - -cf - | tar -C "$src" -xf -
version=$(sed -n 's/^project(KBXClient VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "debian-build: no project(KBXClient VERSION ...) in CMakeLists.txt" >&2; exit 1; }
maintainer=${KBX_DEB_MAINTAINER:-$(sed -n 's/^Maintainer: //p' debian/control)}
{
  printf 'kbxclient (%s-%s) unstable; urgency=medium\n\n' "$version" "${KBX_DEB_REVISION:-1}"
  printf '  * Release %s of libKBXClient.so, its SDK, kbx-check and kbx-host.\n\n' "$version"
  printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} >"$src/debian/changelog"
options=(-b -us -uc -J"${KBX_JOBS:-4}")
[ "$kind" = pc ] || options+=(-apowerpc "-Pcross,nocheck")
(cd "$src" && dpkg-buildpackage "${options[@]}") >"$out/build.log" 2>&1 ||
  { tail -40 "$out/build.log" >&2; echo "debian-build: dpkg-buildpackage failed ($out/build.log)" >&2; exit 1; }
# dpkg-buildpackage writes beside the source tree.
mv "$out"/src/*.deb "$out"/src/*.changes "$out"/src/*.buildinfo "$out"/
ls -1 "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
