#!/usr/bin/env bash
# For a build against a vendor SDK's sysroot: fails unless JSONCPP, the
# JsonCpp library that the build linked, lies in SYSROOT, every library that
# LIB needs is either one of the build's own (in LIBDIR) or one of SYSROOT's,
# and every symbol version that LIB needs of a sysroot library is one that
# this library defines. So the file loads on the system that the sysroot
# describes.
# usage: check_sysroot_libraries.sh READELF LIB SYSROOT LIBDIR JSONCPP
set -euo pipefail
readelf=$1 lib=$2 sysroot=$(realpath "$3") libdir=$4 jsoncpp=$(realpath "$5")

status=0
fail() {
  echo "$*"
  status=1
}

case $jsoncpp in
  "$sysroot"/*) ;;
  *) fail "JsonCpp was linked from $jsoncpp, outside the sysroot $sysroot" ;;
esac

# Where the target's loader finds SONAME below the sysroot, or nothing.
in_sysroot() {
  local dir
  for dir in lib usr/lib; do
    if [ -e "$sysroot/$dir/$1" ]; then
      echo "$sysroot/$dir/$1"
      return
    fi
  done
}

declare -A found
while IFS= read -r soname; do
  if [ -e "$libdir/$soname" ]; then
    continue
  fi
  path=$(in_sysroot "$soname")
  if [ -z "$path" ]; then
    fail "$lib needs $soname, which the sysroot does not hold"
  else
    found[$soname]=$path
  fi
done < <("$readelf" -d -W "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')

# The version needs, as "FILE VERSION" lines.
needs=$("$readelf" -V -W "$lib" | awk '
  /^Version needs section/ { inside = 1; next }
  /^Version (symbols|definition) section/ { inside = 0 }
  inside && / File: / { for (i = 1; i <= NF; i++) if ($i == "File:") file = $(i + 1) }
  inside && / Name: / { for (i = 1; i <= NF; i++) if ($i == "Name:") print file, $(i + 1) }')
checked=0
while read -r file version; do
  [ -n "$file" ] || continue
  path=${found[$file]:-}
  [ -n "$path" ] || continue # one of the build's own libraries
  if ! "$readelf" -V -W "$path" | awk '/^Version definition section/ { d = 1 }
      /^Version (needs|symbols) section/ { d = 0 }
      d && / Name: / { for (i = 1; i <= NF; i++) if ($i == "Name:") print $(i + 1) }' |
    grep -qxF "$version"; then
    fail "$lib needs $version of $file, which $path does not define"
  fi
  checked=$((checked + 1))
done <<<"$needs"

if [ $status -eq 0 ]; then
  echo "$lib: needs ${!found[*]} from $sysroot ($checked symbol versions, all defined there)"
  echo "JsonCpp linked from $jsoncpp"
fi
exit $status
