#!/usr/bin/env bash
# Module projects unlike the example, built against a scratch install of this
# build with find_package(KBXClient) and kbx_add_module as their authors
# would, one case a line: each right one configures, builds (kbx-check passes
# it after the link) and passes its test through CTest (under the emulator
# for the target); each wrong use of the kit fails with the line that says
# what to do. MACHINE is pc (a build of the development machine) or target
# (a cross build: the SDK installed, the stand-in of the platform's libraries
# installed apart as a platform root, as docs/appliance.md tells).
# A pc build's own compiler flags (a sanitizer preset's) are the projects'
# too: a module built against an instrumented SDK is built as it was.
# The everyday modules for the target must also need no symbol version
# above the floor (readelf -V) and export GetAPITable and gTable alone; on
# the PC they also answer in kbx-host.
# usage: kit_modules_test.sh pc BUILD SOURCE_DIR SCRATCH CXX [CXX_FLAGS LINKER_FLAGS]
#        kit_modules_test.sh target BUILD SOURCE_DIR SCRATCH TOOLCHAIN DEPS_PREFIX READELF
set -euo pipefail
machine=$1 build=$2 source=$3 scratch=$4
rm -rf "$scratch"
mkdir -p "$scratch"
fail=0

if [ "$machine" = pc ]; then
  cxx=$5 cxx_flags=${6:-} linker_flags=${7:-}
  cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; exit 1; }
  setup=(-DCMAKE_PREFIX_PATH="$scratch/prefix" -DCMAKE_CXX_COMPILER="$cxx")
  if [ -n "$cxx_flags$linker_flags" ]; then
    setup+=(-DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$linker_flags"
      -DCMAKE_SHARED_LINKER_FLAGS="$linker_flags" -DKBXClient_ALLOW_NEEDED='lib*san.so.*')
  fi
else
  toolchain=$5 deps=$6 readelf=$7 cxx_flags=
  { cmake --install "$build" --prefix "$scratch/sdk" &&
    cmake --install "$build" --component devhost --prefix "$scratch/platform"; } \
    >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; exit 1; }
  setup=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKBX_TARGET_DEPS_PREFIX="$deps"
    -DCMAKE_FIND_ROOT_PATH="$scratch/sdk;$scratch/platform")
fi

# A use of the kit that looks right and is not: the list after ALLOW_NEEDED
# would take the sources in.
mkdir -p "$scratch/swallowed-src"
printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(swallowed LANGUAGES CXX)' \
  'find_package(KBXClient 1 REQUIRED CONFIG)' \
  'kbx_add_module(demo ALLOW_NEEDED libdemohelper.so demo.cpp)' >"$scratch/swallowed-src/CMakeLists.txt"
touch "$scratch/swallowed-src/demo.cpp"

# NAME|MACHINES|PROJECT|CMAKE OPTIONS (;-separated)|WANT: pass, or the
# configure step's failure with this text
cases=(
  "thread_local variables|pc target|$source/tests/kit_modules/thread_local||pass"
  "a shared library of the project, ALLOW_NEEDED and SOURCES|pc target|$source/tests/kit_modules/own_library||pass"
  "the sanitizer build of the example|pc|$source/examples/get_client|-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined;-DKBXClient_ALLOW_NEEDED=lib*san.so.*|pass"
  "sources after ALLOW_NEEDED without SOURCES|pc target|$scratch/swallowed-src||after ALLOW_NEEDED they follow the keyword SOURCES"
)
# Ordinary C++17 as teams write it (tests/kit_modules/everyday), in each
# build type of KBX_EVERYDAY_BUILD_TYPES: Debug by default, where the
# headers keep the most calls of the runtime; docs/writing-a-module.md
# gives the command for all three.
# The floor's refusals (target): a function it lacks, named with what to
# write instead, which passes; a module's own copy of a replaced name or
# of the C++ runtime. "build fails: TEXT" wants the build to fail so.
misuse=$source/tests/kit_modules/floor_misuse
cases+=(
  "a function the floor lacks|target|$misuse|-DWAY=pipe2|build fails: the appliance's runtime has no pipe2 and the kit supplies none: call pipe(fds), then fcntl(fd, F_SETFD, FD_CLOEXEC)"
  "the replacement that refusal gives|pc target|$misuse|-DWAY=pipe|pass"
  "a module's own stat beside the floor's|target|$misuse|-DWAY=own_stat|build fails: multiple definition of \`stat'"
  "a C++ runtime of the module's own|pc target|$misuse|-DWAY=own_stdcxx|build fails: it carries a C++ runtime of its own"
)
for type in ${KBX_EVERYDAY_BUILD_TYPES:-Debug}; do
  cases+=("ordinary C++17, $type|pc target|$source/tests/kit_modules/everyday|-DCMAKE_BUILD_TYPE=$type|pass")
done
n=0
for i in "${!cases[@]}"; do
  IFS='|' read -r name machines project options want <<<"${cases[$i]}"
  [[ " $machines " == *" $machine "* ]] || continue
  # The documented sanitizer build needs an uninstrumented SDK beneath it.
  [[ $name != "the sanitizer build"* || $cxx_flags != *-fsanitize* ]] || continue
  n=$((n + 1))
  dir=$scratch/case$i
  IFS=';' read -r -a extra <<<"$options"
  if ! cmake -S "$project" -B "$dir" -G Ninja "${setup[@]}" "${extra[@]}" >"$dir.log" 2>&1; then
    # CMake wraps its messages: the text is looked for in the words.
    if [ "$want" = pass ] || ! tr -s ' \n' '  ' <"$dir.log" | grep -qF "$want"; then
      echo "$name: configuring failed, want $want:"
      cat "$dir.log"
      fail=1
    fi
    continue
  fi
  if [[ $want == "build fails: "* ]]; then
    if cmake --build "$dir" >"$dir.log" 2>&1; then
      echo "$name: built, want the build to fail saying: ${want#build fails: }"
      fail=1
    elif ! tr -s ' \n' '  ' <"$dir.log" | grep -qF -- "${want#build fails: }"; then
      echo "$name: the build failed without saying: ${want#build fails: }"
      cat "$dir.log"
      fail=1
    fi
    continue
  fi
  if [ "$want" != pass ]; then
    echo "$name: configured, want a failure saying: $want"
    fail=1
    continue
  fi
  if ! cmake --build "$dir" >"$dir.log" 2>&1 || ! ctest --test-dir "$dir" --output-on-failure >>"$dir.log" 2>&1; then
    echo "$name: did not build and pass its test:"
    cat "$dir.log"
    fail=1
  fi
done

# On the target the module reaches its thread-local storage through the
# entry point of the oldest runtime, __tls_get_addr, not the later
# __tls_get_addr_opt.
if [ "$machine" = target ]; then
  symbols=$("$readelf" --dyn-syms -W "$scratch/case0/libcounter.so" 2>&1 || true)
  if ! grep -q ' __tls_get_addr@GLIBC_2\.3' <<<"$symbols" || grep -q '__tls_get_addr_opt' <<<"$symbols"; then
    echo "libcounter.so for the target does not need __tls_get_addr@GLIBC_2.3 alone:"
    grep tls <<<"$symbols" || true
    fail=1
  fi
fi

# What each everyday module for the target needs of the runtime and
# exports, read apart from kbx-check: every version at or below the floor
# of the rules, GetAPITable and gTable the only names defined.
if [ "$machine" = target ]; then
  floor=$(awk '$1 == "floor" { print $2 }' "$source/sdk/appliance_rules.txt")
  for module in "$scratch"/case*/libeveryday_*.so; do
    [ -e "$module" ] || continue
    while read -r version; do
      family=${version%_*} number=${version##*_}
      limit=$(grep -E "^${family}_[0-9]" <<<"$floor" || true)
      if [ -z "$limit" ] || [ "$(printf '%s\n%s\n' "$number" "${limit##*_}" | sort -V | tail -1)" != "${limit##*_}" ]; then
        echo "$module needs $version, above the floor ${limit:-(none of its family)}"
        fail=1
      fi
    done < <("$readelf" -V -W "$module" | sed -n 's/.*Name: \([A-Za-z_]*_[0-9][0-9.]*\).*/\1/p' | sort -u)
    exports=$("$readelf" --dyn-syms -W "$module" | awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" && $8 != "" { sub(/@.*/, "", $8); print $8 }' | sort -u | tr '\n' ' ')
    if [ "$exports" != "GetAPITable gTable " ] && [ "$exports" != "GetAPITable " ]; then
      echo "$module exports more than GetAPITable and gTable: $exports"
      fail=1
    fi
  done
fi

# On the PC the everyday modules run in the kit's kbx-host too, loaded
# after libKBXClient.so as the framework loads them (the terminate module
# would end kbx-host: its check program shows it).
if [ "$machine" = pc ]; then
  for module in "$scratch"/case*/libeveryday_*.so; do
    [ -e "$module" ] && [[ $module != *libeveryday_terminate.so ]] || continue
    answer=$("$scratch/prefix/bin/kbx-host" --module "$scratch/prefix/lib/libKBXClient.so" \
      --module "$module" call QARO.KBX.Everyday 1 run 2>&1 || true)
    if [[ $answer != *'"ok":true'* ]]; then
      echo "$module in kbx-host: $answer"
      fail=1
    fi
  done
fi

[ $fail -eq 0 ] && echo "kit modules ($machine): $n cases as wanted"
exit $fail
