#!/usr/bin/env bash
# The example module get_client against a scratch install of this build, as
# docs/writing-a-module.md tells a module author: built with find_package(KBXClient) and
# kbx_add_module in Debug and Release, and with a plain compiler command and
# kbxclient.pc's module flags, each passed by kbx-check; its in-process check
# run through CTest and built with pkg-config; the Debug build installed as
# it ships (stripped, no RUNPATH, debug info by build ID); a module without
# GetAPITable failing its build with kbx-check's line; then the installed
# tree moved elsewhere, and each build of the example loaded in the moved
# kbx-host next to the installed libKBXClient.so, both modules answering
# over call and serve.
# usage: example_module_test.sh BUILD_DIR EXAMPLE_DIR SCRATCH CXX CXX_FLAGS LINKER_FLAGS
set -euo pipefail
build=$1 example=$2 scratch=$3 cxx=$4 cxx_flags=$5 linker_flags=$6
rm -rf "$scratch"
mkdir -p "$scratch"
fail=0
# Runs a step quietly; shows its output when it fails.
quiet() {
  "$@" >"$scratch/step.log" 2>&1 || { cat "$scratch/step.log"; return 1; }
}
check() { # check WHAT WANT GOT
  if [ "$2" != "$3" ]; then
    printf '%s:\n  want %s\n  got  %s\n' "$1" "$2" "$3"
    fail=1
  fi
}

quiet cmake --install "$build" --prefix "$scratch/prefix"

# With CMake and the kit's kbx_add_module, without optimisation and with:
# kbx-check runs on each link, and the in-process check through CTest.
for type in Debug Release; do
  quiet cmake -S "$example" -B "$scratch/cmake-$type" -G Ninja -DCMAKE_BUILD_TYPE=$type \
    -DCMAKE_PREFIX_PATH="$scratch/prefix" -DKBXClient_ALLOW_NEEDED='lib*san.so.*' \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" -DCMAKE_SHARED_LINKER_FLAGS="$linker_flags"
  quiet cmake --build "$scratch/cmake-$type"
  quiet ctest --test-dir "$scratch/cmake-$type" --output-on-failure
done

# A module that breaks a rule fails its build with kbx-check's line.
mkdir -p "$scratch/broken-src"
printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(broken LANGUAGES CXX)' \
  'find_package(KBXClient 1 REQUIRED CONFIG)' 'kbx_add_module(broken broken.cpp)' \
  >"$scratch/broken-src/CMakeLists.txt"
printf '%s\n' '#include <kbx/host/qaro_webapi.h>' \
  'extern "C" QARO_MODULE_EXPORT const QARO::APIEntry* GetApiTable() { return nullptr; }' \
  >"$scratch/broken-src/broken.cpp"
quiet cmake -S "$scratch/broken-src" -B "$scratch/broken" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DKBXClient_ALLOW_NEEDED='lib*san.so.*' -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$linker_flags"
if cmake --build "$scratch/broken" >"$scratch/broken.log" 2>&1 ||
  ! grep -q "libbroken.so: entry-point: GetAPITable is not among its dynamic symbols" "$scratch/broken.log"; then
  echo "a module without GetAPITable did not fail its build with kbx-check's line:"
  cat "$scratch/broken.log"
  fail=1
fi

# Installed as it ships: stripped, no RUNPATH, its debug info split off by
# build ID, and still kept by kbx-check.
quiet cmake --install "$scratch/cmake-Debug" --prefix "$scratch/example-install"
installed=$scratch/example-install/lib/libget_client.so
id=$(readelf -n "$installed" | sed -n 's/.*Build ID: \([0-9a-f]*\)$/\1/p')
! readelf -S -W "$installed" | grep -q ' \.debug_info ' || { echo "$installed is not stripped"; fail=1; }
! readelf -d "$installed" | grep -Eq 'RUNPATH|RPATH' || { echo "$installed has a search path"; fail=1; }
readelf -S -W "$scratch/example-install/lib/debug/.build-id/${id:0:2}/${id:2}.debug" 2>/dev/null |
  grep -q ' \.debug_info ' || { echo "no debug info of $installed by its build ID $id"; fail=1; }
"$scratch/prefix/bin/kbx-check" --allow-needed 'lib*san.so.*' "$installed" || fail=1

# With pkg-config and the compiler alone, with the kit's module flags.
mkdir -p "$scratch/pkgconfig"
# shellcheck disable=SC2046,SC2086 # the flags are words
(export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig" &&
  "$cxx" $cxx_flags $linker_flags -std=c++17 $(pkg-config --variable=module_cflags kbxclient) \
    -o "$scratch/pkgconfig/libget_client.so" "$example/get_client.cpp" \
    $(pkg-config --variable=module_ldflags kbxclient) $(pkg-config --cflags --libs kbxclient))
"$scratch/prefix/bin/kbx-check" --allow-needed 'lib*san.so.*' "$scratch/pkgconfig/libget_client.so" ||
  fail=1
# The in-process check with pkg-config: libKBXClient.so's own needs are found
# through -rpath-link when linking, LD_LIBRARY_PATH when running; the
# stand-ins in kbx-host's private directory.
lib=$scratch/prefix/lib
# shellcheck disable=SC2046,SC2086 # the flags are words
(export PKG_CONFIG_PATH="$lib/pkgconfig" &&
  "$cxx" $cxx_flags $linker_flags -std=c++17 -o "$scratch/pkgconfig/get_client_check" \
    "$example/get_client_check.cpp" "$example/get_client.cpp" $(pkg-config --cflags --libs kbxclient) \
    -Wl,-rpath-link,"$lib/kbx-host" "$lib/libkbx_runtime_compat.a")
LD_LIBRARY_PATH=$lib:$lib/kbx-host "$scratch/pkgconfig/get_client_check" >/dev/null || fail=1

# The installed tree, moved: kbx-host finds its module, stand-ins and sample
# hosts from its own place.
mv "$scratch/prefix" "$scratch/moved"
host=$scratch/moved/bin/kbx-host
# tools/run.sh's example: the same answer as the build tree's kbx-host.
check "list_server sort_by=name from the moved tree" \
  "$("$build/bin/kbx-host" call QARO.KBX.Client 1 list_server sort_by=name)" \
  "$("$host" call QARO.KBX.Client 1 list_server sort_by=name)"
check "list_server sort_by=name limit=2 from the moved tree" \
  '{"success":true,"data":{"offset":0,"servers":[{"ip":"10.0.0.1","name":"Alpha"},{"ip":"192.168.10.30","name":"Archive01"}],"total":2}}' \
  "$("$host" call QARO.KBX.Client 1 list_server sort_by=name limit=2)"

# Both modules in one kbx-host, the installed libKBXClient.so first: the
# example needs it, and finds it loaded already (no build of it has a
# RUNPATH).
modules=(--module "$scratch/moved/lib/libKBXClient.so")
cases=(
  'no parameters|{"success":true,"data":{"clients":[{"ip":"10.0.0.7","name":"backup","online":true},{"ip":"192.168.1.31","name":"Laptop","online":false},{"ip":"192.168.1.20","name":"office","online":true},{"ip":"192.168.1.40","name":"phone","online":true}],"offset":0,"total":4}}'
  'additional=["quota"] tags=["mobile"] descending=true|{"success":true,"data":{"clients":[{"additional":{"quota":8.0},"ip":"192.168.1.40","name":"phone","online":true},{"additional":{"quota":50.5},"ip":"192.168.1.31","name":"Laptop","online":false}],"offset":0,"total":2}}'
  'online=false min_quota=10 sort_by=ip|{"success":true,"data":{"clients":[{"ip":"192.168.1.31","name":"Laptop","online":false}],"offset":0,"total":1}}'
  'names=["a","b","c","d"]|{"success":false,"error":{"code":215,"key":"err_exceed_max_client_num","line":N,"sec":"kbx"}}'
  'online="yes"|{"success":false,"error":{"code":401}}'
  'offset=-1|{"success":false,"error":{"code":402}}'
)
for module in "$scratch"/cmake-{Debug,Release}/libget_client.so "$scratch/pkgconfig/libget_client.so"; do
  for c in "${cases[@]}"; do
    params=${c%%|*} want=${c#*|}
    [ "$params" = "no parameters" ] && params=
    # shellcheck disable=SC2086 # the parameters are words
    got=$("$host" "${modules[@]}" --module "$module" call QARO.KBX.Example 1 get_client $params || true)
    # The detail's source line moves with every edit of the example.
    # shellcheck disable=SC2001
    check "$module: get_client $params" "$want" "$(sed 's/"line":[0-9]*/"line":N/' <<<"$got")"
  done
  check "$module: list_server next to it" \
    '{"success":true,"data":{"offset":1,"servers":[{"ip":"10.0.0.2","name":"beta"}],"total":1}}' \
    "$("$host" "${modules[@]}" --module "$module" call QARO.KBX.Client 1 list_server sort_by=ip offset=1 limit=1)"
done

# Over HTTP: both modules served on any free port, one request to each,
# stopped by SIGTERM.
"$host" "${modules[@]}" --module "$scratch/pkgconfig/libget_client.so" serve \
  --listen 127.0.0.1:0 2>"$scratch/serve.err" &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's|^kbx-host: listening on http://127.0.0.1:\([0-9]*\)/webapi$|\1|p' "$scratch/serve.err")
  [ -n "$port" ] && break
  sleep 0.1
done
get() { # get QUERY: the body of GET /webapi?QUERY
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /webapi?%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
  tail -n 1 <&3
  exec 3<&-
}
if [ -n "$port" ]; then
  check "serve get_client limit=1" \
    '{"success":true,"data":{"clients":[{"ip":"10.0.0.7","name":"backup","online":true}],"offset":0,"total":1}}' \
    "$(get 'api=QARO.KBX.Example&version=1&method=get_client&limit=1')"
  check "serve list_server limit=1" \
    '{"success":true,"data":{"offset":0,"servers":[{"ip":"10.0.0.1","name":"Alpha"}],"total":1}}' \
    "$(get 'api=QARO.KBX.Client&version=1&method=list_server&sort_by=name&limit=1')"
else
  echo "serve did not start:"
  cat "$scratch/serve.err"
  fail=1
fi
kill -TERM "$server"
wait "$server" || { echo "serve ended with status $?"; fail=1; }

[ $fail -eq 0 ] && echo "example module: built with CMake and pkg-config, answers next to libKBXClient.so in the moved kbx-host"
exit $fail
