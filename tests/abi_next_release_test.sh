#!/usr/bin/env bash
# docs/abi.md's "To add a function", done in a scratch copy of the export list:
# the map with a real next node (a function added in it) still builds with
# the suite's fixture of the release after (next_node.map.in, named from the
# map's last node), and the linker puts each function in its own node. Also
# the node that follows a given map, for a table of maps.
# usage: abi_next_release_test.sh MAP NEXT_NODE_CMAKE TEMPLATE SCRATCH CXX NM
set -euo pipefail
map=$1 script=$2 template=$3 scratch=$4 cxx=$5 nm=$6
rm -rf "$scratch"
mkdir -p "$scratch"
fail=0

next_of() { # next_of MAP_FILE: "LAST NEXT" as next_node.cmake names them
  printf '%s\n' '@KBX_LAST_NODE@ @KBX_NEXT_NODE@' >"$scratch/names.in"
  cmake -DMAP="$1" -DTEMPLATE="$scratch/names.in" -DOUTPUT="$scratch/names" -P "$script" &&
    cat "$scratch/names"
}

# MAP TEXT|WANT
cases=(
  'V_1.0 { global: a; local: *; };|V_1.0 V_1.1'
  '/* V_7.7 { } as an example */ V_1.0 { global: a; }; V_1.1 { global: b; } V_1.0;|V_1.1 V_1.2'
  'V_1.0 { global: a; }; V_1.9 { global: b; } V_1.0;|V_1.9 V_1.10'
  'V_2.3 {
  global: a;
};|V_2.3 V_2.4'
)
for c in "${cases[@]}"; do
  printf '%s\n' "${c%|*}" >"$scratch/case.map"
  got=$(next_of "$scratch/case.map" 2>&1 || true)
  [ "$got" = "${c##*|}" ] || { printf 'next node of %s:\n  want %s\n  got  %s\n' "${c%|*}" "${c##*|}" "$got"; fail=1; }
done

# The real map, its next release added as docs/abi.md says.
read -r last next < <(next_of "$map")
cp "$map" "$scratch/libKBXClient.map"
cat >>"$scratch/libKBXClient.map" <<MAP
$next {
  global:
    extern "C++" {
      "QARO_KBX::AddedFunction(int)";
    };
} $last;
MAP
# The fixture's node now follows the added one.
cmake -DMAP="$scratch/libKBXClient.map" -DTEMPLATE="$template" -DOUTPUT="$scratch/next_node.map" \
  -P "$script"
cat "$scratch/libKBXClient.map" "$scratch/next_node.map" >"$scratch/next_release.map"
read -r fixture_last fixture_next < <(next_of "$scratch/libKBXClient.map")
[ "$fixture_last" = "$next" ] || { echo "the fixture's node inherits $fixture_last, not $next"; fail=1; }
cat >"$scratch/lib.cpp" <<'CPP'
namespace QARO_KBX {
__attribute__((visibility("default"))) int AddedFunction(int value) { return value; }
__attribute__((visibility("default"))) int NextReleaseFunction(int value) { return value + 1; }
}  // namespace QARO_KBX
CPP
if ! "$cxx" -shared -fPIC -o "$scratch/libKBXClient.so" "$scratch/lib.cpp" \
  -Wl,--version-script="$scratch/next_release.map" 2>"$scratch/link.log"; then
  echo "the map with $next and the fixture's node did not link:"
  cat "$scratch/link.log"
  fail=1
else
  defined=$("$nm" -D --defined-only -C "$scratch/libKBXClient.so")
  for want in "QARO_KBX::AddedFunction(int)@@$next" "QARO_KBX::NextReleaseFunction(int)@@$fixture_next"; do
    grep -qF "$want" <<<"$defined" || { echo "not exported: $want"; echo "$defined"; fail=1; }
  done
fi

[ $fail -eq 0 ] && echo "a release that adds $next builds with the fixture's $fixture_next"
exit $fail
