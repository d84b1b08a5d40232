#!/usr/bin/env bash
# The Depends of an appliance's package, from what the appliance provides:
# for each library that an ELF file below DIR needs (and the package's own
# files do not provide), the package that sdk/appliance_packages.txt names
# for it, versioned by the floor of sdk/appliance_rules.txt where it is a
# runtime (libc6 (>= 2.4) from GLIBC_2.4; a package that numbers its releases
# otherwise has its translation, which must name the floor of today).
# Debian's own tools cannot know this: the appliance's image is not a Debian
# release, and the build machine's cross runtime is newer than its floor.
# Prints one Depends list; fails, saying which file to change, when the
# setting names no package for a library of the rules or of the files.
#
#   tools/packaging/appliance-depends.sh READELF DIR
#
# READELF is the target's readelf (powerpc-linux-gnu-readelf).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 READELF DIR" >&2; exit 2; }
readelf=$1 dir=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
rules=$top/sdk/appliance_rules.txt
setting=$top/sdk/appliance_packages.txt

fail() {
  echo "appliance-depends: $*" >&2
  exit 1
}

# The values of the dynamic entries TAG (NEEDED, SONAME) of the ELF files
# below DIR whose `file` description matches KIND, one a line.
dynamic_of() { # dynamic_of TAG KIND
  local file
  while IFS= read -r -d '' file; do
    file -b "$file" | grep -q "$2" || continue
    "$readelf" -d -W "$file" | sed -n "s/.*($1).*\\[\\(.*\\)\\]\$/\\1/p"
  done < <(find "$dir" -type f -print0) | sort -u
}

# The floor of FAMILY in the appliance's rules (GLIBC -> 2.4).
floor_of() { # floor_of FAMILY
  sed -n "s/^floor $1_\([0-9.]*\)\$/\1/p" "$rules"
}

# The Depends entry for SONAME, from the setting and the floor; empty when
# the setting does not name it.
appliance_depends() { # appliance_depends SONAME
  local kind soname package family translation floor
  while read -r kind soname package family translation; do
    [ "$soname" = "$1" ] || continue
    case $kind in
      library) echo "$package" ;;
      runtime)
        floor=$(floor_of "$family")
        [ -n "$floor" ] || fail "$setting: no floor of $family in $rules"
        if [ -n "$translation" ]; then
          [ "${translation%%=*}" = "${family}_$floor" ] ||
            fail "$setting: $soname translates ${translation%%=*}, but the floor of $family is now ${family}_$floor"
          floor=${translation#*=}
        fi
        echo "$package (>= $floor)"
        ;;
    esac
    return 0
  done < <(grep -Ev '^[[:space:]]*(#|$)' "$setting")
}

# Every library that the appliance provides has its package in the setting.
while read -r _ soname kind; do
  [ "$kind" != kit ] || continue
  d=$(appliance_depends "$soname")
  [ -n "$d" ] || fail "$setting names no package for $soname ($kind, $rules)"
done < <(grep '^library ' "$rules")

own=$(dynamic_of SONAME 'ELF.*shared object')
depends=()
while read -r soname; do
  [ -n "$soname" ] || continue
  grep -qxF "$soname" <<<"$own" && continue
  d=$(appliance_depends "$soname")
  [ -n "$d" ] || fail "a file of ${dir##*/} needs $soname, which $setting does not name"
  depends+=("$d")
done < <(dynamic_of NEEDED '^ELF')
[ ${#depends[@]} -eq 0 ] || printf '%s\n' "${depends[@]}" | sort -u | paste -sd, | sed 's/,/, /g'
