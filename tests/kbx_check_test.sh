#!/usr/bin/env bash
# kbx-check against one table of cases: the small modules of
# tests/kbx_check_fixture.cpp (each built for one case, for the machine of
# this build), damaged copies of them made here, and paths that are no
# module file. Each row gives the exit status, the rule of the line (empty:
# no line at all) and what the line must name (the culprit). The right
# modules pass without a word; the table is read for files of both
# machines (the appliance's under the emulator); nothing a module starts
# is left running.
# target-unread: the target's cases about its runtime alone, built by the
# development machine's build, where there is no table reader of the target.
# usage: kbx_check_test.sh KBX_CHECK FIXTURE_DIR host|target|target-unread NOT_ELF_FILE HELPER_DIR SCRATCH
set -euo pipefail
check=$1 dir=$2 machine=$3 not_elf=$4 helper_dir=$5 scratch=$6
rm -rf "$scratch" && mkdir -p "$scratch"
# The sanitizers' runtimes come with their builds.
allow=(--allow-needed 'lib*san.so.*')
fail=0
export KBX_FIXTURE_PIDFILE=$scratch/pids
# Under ThreadSanitizer a crash in the table-reading child would end in the
# sanitizer's own report and status 66, not in the signal that kbx-check
# names for a module that crashes; the shipped kbx-check has no sanitizer.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}handle_segv=0"

alive() { # alive PID...: whether one of them still runs (a zombie counts not)
  local pid state
  for pid in "$@"; do
    state=$(sed 's/.*) \(.\).*/\1/' "/proc/$pid/stat" 2>/dev/null || true)
    if [ -n "$state" ] && [ "${state:0:1}" != Z ]; then return 0; fi
  done
  return 1
}

expect() { # expect FILE STATUS RULE SAYS [OPTION...]: RULE empty for no line at all
  local file=$1 want_status=$2 rule=$3 says=$4 shown out status=0
  shift 4
  rm -f "$KBX_FIXTURE_PIDFILE"
  out=$("$check" "${allow[@]}" "$@" "$file" 2>/dev/null) || status=$?
  # Control bytes of a name are escaped in the line.
  shown=${file//$'\n'/\\n}
  shown=${shown//$'\x01'/\\x01}
  if [ "$status" -ne "$want_status" ]; then
    printf '%s: exit %s, want %s\n%s\n' "$shown" "$status" "$want_status" "$out"
    fail=1
  elif [ -z "$rule" ] && [ -n "$out" ]; then
    printf '%s: want no line, got\n%s\n' "$shown" "$out"
    fail=1
  elif [ -n "$rule" ] && ! grep -qF -- "$shown: $rule: " <<<"$out"; then
    printf '%s: want a line "%s: %s: ...", got\n%s\n' "$shown" "$shown" "$rule" "$out"
    fail=1
  elif [ -n "$says" ] && ! grep -qF -- "$says" <<<"$out"; then
    printf '%s: want a line that says "%s", got\n%s\n' "$shown" "$says" "$out"
    fail=1
  elif [ "$(wc -l <<<"$out")" -gt 1 ] && [ -n "$rule" ] && [ "$want_status" -eq 2 ]; then
    printf '%s: want one line, got\n%s\n' "$shown" "$out"
    fail=1
  fi
  # A file that breaks a rule before the table read is not loaded.
  if [ "$want_status" -eq 1 ] && [ "$rule" != api-table ] && grep -qF ": api-table: " <<<"$out"; then
    printf '%s: loaded although it breaks %s:\n%s\n' "$shown" "$rule" "$out"
    fail=1
  fi
  # What the module started while loaded is gone once kbx-check returns.
  if [ -s "$KBX_FIXTURE_PIDFILE" ]; then
    # shellcheck disable=SC2046
    if alive $(cat "$KBX_FIXTURE_PIDFILE"); then
      printf '%s: left running: %s\n' "$shown" "$(cat "$KBX_FIXTURE_PIDFILE")"
      fail=1
    fi
  fi
}

# Writes the bytes HEX (e.g. 0100) at OFFSET of FILE.
patch() { # patch FILE OFFSET HEX
  printf "$(sed 's/../\\x&/g' <<<"$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# The file offset of section NAME's header field at BYTE, from readelf.
section_header() { # section_header FILE NAME BYTE
  local file=$1 name=$2 byte=$3 start size index
  start=$(readelf -h "$file" | awk '/Start of section headers/ {print $5}')
  size=$(readelf -h "$file" | awk '/Size of section headers/ {print $5}')
  index=$(readelf -SW "$file" | sed -n "s/^ *\[ *\([0-9]*\)\] $name .*/\1/p")
  echo $((start + index * size + byte))
}
big=$([ "${machine%-unread}" = target ] && echo 1 || echo 0)

floor_rows=(
  "newer_runtime|1|runtime-floor|_ZSt28__throw_bad_array_new_lengthv@GLIBCXX_3.4.29 from libstdc++.so.6 is newer than the oldest target runtime's GLIBCXX_3.4.21; link the kit's runtime_compat archive|"
  "getrandom|1|runtime-floor|getrandom@GLIBC_2.25 from libc.so.6 is newer than the oldest target runtime's GLIBC_2.4; the appliance's runtime has no getrandom and the kit supplies none: read from /dev/urandom|"
  "tls_optimized|1|runtime-floor|__tls_get_addr_opt@GLIBC_2.22 from ld.so.1 is newer than the oldest target runtime's GLIBC_2.4; link with -Wl,--no-tls-get-addr-optimize|"
  "filesystem|1|runtime-floor|_ZNSt10filesystem6statusERKNS_7__cxx114pathE@GLIBCXX_3.4.26 from libstdc++.so.6 is newer than the oldest target runtime's GLIBCXX_3.4.21; link it with the kit (kbx_add_module, or kbxclient.pc's module_ldflags), whose floor binds the C and C++ runtimes at the appliance's versions and supplies what they lack (docs/writing-a-module.md); if the kit's link still needs it, the floor has no _ZNSt10filesystem6statusERKNS_7__cxx114pathE under any version: write it from older calls|"
)
if [ "$machine" = target-unread ]; then
  # Right files pass, with one line saying that the table was not read.
  unread="warning: api-table|its table was not read: the appliance's table reader"
  for row in "kept|0|$unread|" "thread_local|0|$unread|" "${floor_rows[@]}" \
    "undefined_function|1|undefined-symbol|it names KbxFixtureNowhere, which no library it needs defines|"; do
    IFS='|' read -r name status rule says options <<<"$row"
    expect "$dir/libkbx_fixture_$name.so" "$status" "$rule" "$says"
  done
  # No emulator on PATH: the line says so.
  out=$(PATH=/nonexistent "$check" "$dir/libkbx_fixture_kept.so" 2>&1) || true
  grep -qF "warning: api-table: its table was not read: no emulator for 32-bit big-endian PowerPC was found" <<<"$out" || {
    printf 'without an emulator, got\n%s\n' "$out"
    fail=1
  }
  [ $fail -eq 0 ] && echo "kbx-check: the target's runtime cases as expected"
  exit $fail
fi
word() { # word VALUE: a 4-byte word in the file's byte order, as hex
  local hex
  hex=$(printf '%08x' "$1")
  if [ "$big" = 1 ]; then echo "$hex"; else echo "${hex:6:2}${hex:4:2}${hex:2:2}${hex:0:2}"; fi
}

# Damaged copies of the right module.
kept=$dir/libkbx_fixture_kept.so
size=$(stat -c %s "$kept")
head -c $((size / 2)) "$kept" >"$scratch/half.so"
head -c $((size - 1)) "$kept" >"$scratch/short.so"
# Cut within its second segment, with no section headers left to name
# (e_shoff 0): the segment is what is cut short.
read -r seg_offset seg_size < <(readelf -lW "$kept" | awk '$1 == "LOAD" {print $2, $5}' | sed -n 2p)
seg_end=$((seg_offset + seg_size))
head -c $((seg_end - 1)) "$kept" >"$scratch/segment.so"
# Cut within its program headers.
phnum=$(readelf -h "$kept" | awk '/Number of program headers/ {print $5}')
phsize=$(readelf -h "$kept" | awk '/Size of program headers/ {print $5}')
phoff=$(readelf -h "$kept" | awk '/Start of program headers/ {print $5}')
head -c $((phoff + 8)) "$kept" >"$scratch/headers.so"
# .dynamic retyped as PROGBITS: the loader still takes its RUNPATH.
cp "$dir/libkbx_fixture_search_path.so" "$scratch/retyped.so"
patch "$scratch/retyped.so" "$(section_header "$scratch/retyped.so" .dynamic 4)" "$(word 1)"
# The version needs chain: its last entry's vn_next pointing back to the
# first (wrapping around 2^32), and the section's count at 2^32-1.
versioned=$dir/libkbx_fixture_throwing_table.so
cp "$versioned" "$scratch/loop.so"
verneed=$((0x$(readelf -SW "$versioned" | sed 's/^ *\[ *[0-9]*\]//' |
  awk '$1 == ".gnu.version_r" {print $4}')))
last=$(($(readelf -V "$versioned" | sed -n 's/^ *\(0x[0-9a-f]*\|000000\): Version: .*File:.*/\1/p' |
  sed 's/^000000$/0/' | tail -1)))
patch "$scratch/loop.so" $((verneed + last + 12)) "$(word $((4294967296 - last)))"
patch "$scratch/loop.so" "$(section_header "$scratch/loop.so" .gnu.version_r \
  $([ "$big" = 1 ] && echo 28 || echo 44))" "$(word 4294967295)"
# Files of other machines: e_machine changed in a copy's header.
half() { # half VALUE: a 2-byte half word in the file's byte order, as hex
  local hex
  hex=$(printf '%04x' "$1")
  if [ "$big" = 1 ]; then echo "$hex"; else echo "${hex:2:2}${hex:0:2}"; fi
}
if [ "$big" = 1 ]; then patch "$scratch/segment.so" 32 00000000
else patch "$scratch/segment.so" 40 0000000000000000; fi
machine_rows=()
wide=$([ "$big" = 1 ] && echo 32 || echo 64)
order=$([ "$big" = 1 ] && echo big || echo little)
for entry in "21|64-bit PowerPC" "3|32-bit x86" "40|32-bit ARM" "183|64-bit ARM (AArch64)" \
  "243|$wide-bit RISC-V" "8|$wide-bit MIPS" "22|IBM Z (s390x)" "999|$wide-bit $order-endian machine 999"; do
  IFS='|' read -r number name <<<"$entry"
  [ "$big" = 1 ] || [ "$number" != 21 ] || name="64-bit little-endian PowerPC"
  [ "$big" = 0 ] || [ "$number" != 22 ] || name="31-bit s390"
  cp "$kept" "$scratch/machine$number.so"
  patch "$scratch/machine$number.so" 18 "$(half "$number")"
  machine_rows+=("@machine$number.so|1|shared-object|a file for $name,|")
done
mkfifo "$scratch/fifo.so"
mkdir "$scratch/directory.so"
cp "$dir/libkbx_fixture_no_entry.so" "$scratch/new"$'\n'"line.so"
cp "$dir/libkbx_fixture_no_entry.so" "$scratch/control"$'\x01'"byte.so"
# A dynamic entry's value pointed far outside the file: dyn_far FILE TAG
# (as readelf -d names it) writes 0x7fff0000 into that entry of FILE.
dyn_far() {
  local file=$1 tag=$2 at index size
  at=$((0x$(readelf -SW "$file" | sed 's/^ *\[ *[0-9]*\]//' | awk '$1 == ".dynamic" {print $4}')))
  index=$(readelf -dW "$file" | awk -v tag="($tag)" '/^ *0x/ {n++} index($0, tag) {print n - 1}')
  size=$([ "$big" = 1 ] && echo 8 || echo 16)
  if [ "$big" = 1 ]; then
    patch "$file" $((at + index * size + 4)) 7fff0000
  else
    patch "$file" $((at + index * size + 8)) 0000ff7f00000000
  fi
}
# The value of FILE's dynamic entry TAG set to VALUE: dyn_set FILE TAG VALUE.
dyn_set() {
  local file=$1 tag=$2 value=$3 at index size
  at=$((0x$(readelf -SW "$file" | sed 's/^ *\[ *[0-9]*\]//' | awk '$1 == ".dynamic" {print $4}')))
  index=$(readelf -dW "$file" | awk -v tag="($tag)" '/^ *0x/ {n++} index($0, tag) {print n - 1}')
  size=$([ "$big" = 1 ] && echo 8 || echo 16)
  patch "$file" $((at + index * size + size / 2)) "$(word "$value")"
}
cp "$kept" "$scratch/rela.so"
dyn_far "$scratch/rela.so" RELA
cp "$versioned" "$scratch/versym_far.so"
dyn_far "$scratch/versym_far.so" VERSYM
# DT_TEXTREL alone, without DF_TEXTREL in DT_FLAGS: the loader still
# patches the text.
cp "$dir/libkbx_fixture_text_relocation.so" "$scratch/textrel_alone.so"
dyn_set "$scratch/textrel_alone.so" FLAGS 0
# Names (a SONAME) without a string table's size.
cp "$kept" "$scratch/no_strsz.so"
dyn_set "$scratch/no_strsz.so" STRSZ 0
cp "$kept" "$scratch/fini.so"
dyn_far "$scratch/fini.so" FINI_ARRAY
# PT_DYNAMIC's file offset moved one entry on: the loader still reads the
# entries at their address.
cp "$kept" "$scratch/dynamic_offset.so"
dyn_index=$(readelf -lW "$kept" | awk '/^ *[A-Z_]+ +0x/ {n++} $1 == "DYNAMIC" {print n - 1}')
dyn_offset=$(($(readelf -lW "$kept" | awk '$1 == "DYNAMIC" {print $2}')))
patch "$scratch/dynamic_offset.so" $((phoff + dyn_index * phsize + $([ "$big" = 1 ] && echo 4 || echo 8))) \
  "$(word $((dyn_offset + $([ "$big" = 1 ] && echo 8 || echo 16))))"
# A symbol's version index that no version definition or need gives.
cp "$versioned" "$scratch/versym.so"
versym=$((0x$(readelf -SW "$versioned" | sed 's/^ *\[ *[0-9]*\]//' | awk '$1 == ".gnu.version" {print $4}')))
patch "$scratch/versym.so" $((versym + 2)) "$(half 32752)"
# The last version need's vn_next leading to 8 bytes before the end of its
# segment: the next entry would run past it (into the padding before the
# next segment, still inside the file).
cp "$versioned" "$scratch/verneed_end.so"
while read -r need_vaddr need_filesz; do
  need_vaddr=$((need_vaddr)) need_filesz=$((need_filesz))
  [ "$need_vaddr" -le "$verneed" ] && [ "$verneed" -lt $((need_vaddr + need_filesz)) ] && break
done < <(readelf -lW "$versioned" | awk '$1 == "LOAD" {print $3, $5}')
patch "$scratch/verneed_end.so" $((verneed + last + 12)) \
  "$(word $((need_vaddr + need_filesz - 8 - verneed - last)))"
# Version definitions (the hidden_entry fixture's three, chained by
# vd_next) walked as the loader walks them: to the entry whose vd_next is 0,
# whatever DT_VERDEFNUM says. Its count made 1, the third definition (the
# version of its exported gTable) is still read; the last entry's vd_next
# pointed at 8 bytes before the end of its segment, the entry after it
# would run past.
defined=$dir/libkbx_fixture_hidden_entry.so
verdef=$((0x$(readelf -SW "$defined" | sed 's/^ *\[ *[0-9]*\]//' | awk '$1 == ".gnu.version_d" {print $4}')))
last_def=$(($(readelf -V "$defined" | sed -n '/^Version definition/,/^$/s/^ *\(0x[0-9a-f]*\|000000\): Rev: .*/\1/p' |
  sed 's/^000000$/0/' | tail -1)))
cp "$defined" "$scratch/verdef_count.so"
dyn_set "$scratch/verdef_count.so" VERDEFNUM 1
while read -r def_vaddr def_filesz; do
  def_vaddr=$((def_vaddr)) def_filesz=$((def_filesz))
  [ "$def_vaddr" -le "$verdef" ] && [ "$verdef" -lt $((def_vaddr + def_filesz)) ] && break
done < <(readelf -lW "$defined" | awk '$1 == "LOAD" {print $3, $5}')
cp "$defined" "$scratch/verdef_end.so"
patch "$scratch/verdef_end.so" $((verdef + last_def + 16)) \
  "$(word $((def_vaddr + def_filesz - 8 - verdef - last_def)))"
# DT_FINI moved one byte into the code: not where .fini starts.
cp "$kept" "$scratch/fini_moved.so"
fini=$(($(readelf -dW "$kept" | awk '/\(FINI\)/ {print $3}')))
dyn_set "$scratch/fini_moved.so" FINI $((fini + 1))
# The executable segment's bytes in the file cut by 4 (its memory kept):
# the loader would run zeros.
cp "$kept" "$scratch/code_short.so"
code_index=$(readelf -lW "$kept" | awk '/^ *[A-Z_]+ +0x/ {n++} $1 == "LOAD" && $(NF-1) ~ /E/ {print n - 1; exit}')
code_filesz=$(($(readelf -lW "$kept" | awk '$1 == "LOAD" && $(NF-1) ~ /E/ {print $5; exit}')))
patch "$scratch/code_short.so" $((phoff + code_index * phsize + $([ "$big" = 1 ] && echo 16 || echo 32))) \
  "$(word $((code_filesz - 4)))"
# The string table's size one byte past the end of its segment.
cp "$kept" "$scratch/strsz.so"
strtab=$(($(readelf -dW "$kept" | awk '/\(STRTAB\)/ {print $3}')))
while read -r str_vaddr str_filesz; do
  str_vaddr=$((str_vaddr)) str_filesz=$((str_filesz))
  [ "$str_vaddr" -le "$strtab" ] && [ "$strtab" -lt $((str_vaddr + str_filesz)) ] && break
done < <(readelf -lW "$kept" | awk '$1 == "LOAD" {print $3, $5}')
dyn_set "$scratch/strsz.so" STRSZ $((str_vaddr + str_filesz - strtab + 1))
cp "$versioned" "$scratch/jmprel.so"
dyn_far "$scratch/jmprel.so" JMPREL
cp "$versioned" "$scratch/pltrelsz.so"
dyn_set "$scratch/pltrelsz.so" PLTRELSZ 0
cp "$kept" "$scratch/soname.so"
dyn_far "$scratch/soname.so" SONAME

# What the file that names a function defined nowhere needs, as its line
# lists it ("none" for nothing).
undefined_needs=$(readelf -dW "$dir/libkbx_fixture_undefined_function.so" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | paste -sd, - | sed 's/,/, /g')
undefined_needs=${undefined_needs:-none}
# name|status|rule|says|options: name a fixture, or @NAME a path of $scratch.
rows=(
  "kept|0|||"
  "sysv_hash|0|||"
  "thread_local|0|||"
  "fork_helper|0|||"
  "setsid_helper|0|||"
  "static_tls|1|api-table|cannot allocate memory in static TLS block (its thread-local variables are of the initial-exec model, which a library loaded with dlopen cannot have: drop -ftls-model=initial-exec|"
  "twice_in_table|1|api-table|API \"QARO.KBX.Fixture\" version 1 method \"get\" is declared twice by $dir/libkbx_fixture_twice_in_table.so (entries 0 and 2)|"
  "bad_name|1|api-table|entry 1 of its API table has a method name that is no string of a readable segment|"
  "bad_handler|1|api-table|entry 0 of its API table (API \"QARO.KBX.Fixture\" method \"get\") has a handler that points into no executable segment|"
  "needs_helper|0|||--allow-needed libkbx_fixture_helper.so --library-path $helper_dir"
  "needs_helper|1|api-table|libkbx_fixture_helper.so: cannot open shared object file|--allow-needed libkbx_fixture_helper.so"
  "needed_library|1|needed-library|libatomic.so.1|"
  "search_path|1|search-path|RUNPATH /opt/kbx-fixture/lib|"
  "text_relocation|1|text-relocation||"
  "executable_stack|1|executable-stack||"
  "no_entry|1|entry-point|GetAPITable is not among its dynamic symbols|"
  "hidden_entry|1|entry-point|GetAPITable is defined but not exported|"
  "own_names|1|own-names||"
  "extra_export|0|warning: exports|KbxFixtureExtra|"
  "incomplete_entry|1|api-table|entry 0 of its API table lacks|"
  "null_table|1|api-table|GetAPITable gave no table|"
  "throwing_table|1|api-table|raised an exception: no table today|"
  "throwing_other|1|api-table|GetAPITable raised an exception;|"
  "crash_in_table|1|api-table|ended the process (Segmentation fault)|"
  "no_end_entry|1|api-table|has no end entry|"
  "exit_in_load|1|api-table|ended the process with status 0|"
  "loop_in_load|1|api-table|took longer than 2 s|--time-limit 2"
  "undefined_function|1|undefined-symbol|it names KbxFixtureNowhere, which no library it needs defines (it needs $undefined_needs); link the library that defines it|"
  "static_runtime|1|cxx-runtime|a second C++ runtime|"
  "@half.so|2|cannot be read|truncated|"
  "@segment.so|2|cannot be read|truncated: its segment 1 ends at byte $seg_end, past the end of the file ($((seg_end - 1)) bytes)|"
  "@short.so|2|cannot be read|truncated: its section header table ends at byte $size, past the end of the file ($((size - 1)) bytes)|"
  "@headers.so|2|cannot be read|truncated: its program header table ends at byte $((phoff + phnum * phsize)), past the end of the file ($((phoff + 8)) bytes)|"
  "@retyped.so|1|search-path|RUNPATH /opt/kbx-fixture/lib|"
  "@loop.so|2|cannot be read|version need|"
  "@fifo.so|2|cannot be read|it is a FIFO (named pipe)|"
  "@rela.so|2|cannot be read|broken dynamic data: its relocation table lies outside the file's loadable segments|"
  "@jmprel.so|2|cannot be read|broken dynamic data: its relocation table lies outside the file's loadable segments|"
  "@pltrelsz.so|2|cannot be read|broken dynamic data: its DT_JMPREL comes without its size (DT_PLTRELSZ 0)|"
  "@versym_far.so|2|cannot be read|broken dynamic data: its symbol version table lies outside the file's loadable segments|"
  "@textrel_alone.so|1|text-relocation|it has text relocations (DT_TEXTREL)|"
  "@no_strsz.so|2|cannot be read|broken dynamic data: names without a string table (DT_STRTAB, DT_STRSZ)|"
  "@fini.so|2|cannot be read|broken dynamic data: its DT_FINI_ARRAY lies outside the file's loadable segments|"
  "@dynamic_offset.so|2|cannot be read|broken dynamic data: PT_DYNAMIC's file offset ($((dyn_offset + ($big ? 8 : 16)))) is not where its address lies ($dyn_offset)|"
  "@versym.so|2|cannot be read|has version index 32752, which no version definition or need gives|"
  "@verneed_end.so|2|cannot be read|broken dynamic data: its version needs run past their segment|"
  "@verdef_count.so|1|entry-point|GetAPITable is defined but not exported|"
  "@verdef_end.so|2|cannot be read|broken dynamic data: its version definitions run past their segment|"
  "@fini_moved.so|2|cannot be read|broken dynamic data: its DT_FINI leads into its .fini section, not to its start|"
  "@code_short.so|2|cannot be read|broken program headers: its executable segment $code_index is not all in the file ($((code_filesz - 4)) of $code_filesz bytes)|"
  "@strsz.so|2|cannot be read|broken dynamic data: its string table lies outside the file's loadable segments|"
  "@directory.so|2|cannot be read|it is a directory|"
  "private_runtime|1|private-runtime|_rtld_global_ro@GLIBC_PRIVATE from ld|"
  "${machine_rows[@]}"
)
if [ "$machine" = target ]; then
  rows+=("${floor_rows[@]}")
else
  rows+=("newer_runtime|0|||"
    "needs_kit|1|api-table|GetAPITable gave no table; see the failure with kbx-host --module $dir/libKBXClient.so --module $dir/libkbx_fixture_needs_kit.so call API 1 get|")
  if [ -e "$dir/libkbx_fixture_sanitizer.so" ]; then rows+=("sanitizer|0|||"); fi
fi
for row in "${rows[@]}"; do
  IFS='|' read -r name status rule says options <<<"$row"
  if [ "${name:0:1}" = @ ]; then file=$scratch/${name:1}; else file=$dir/libkbx_fixture_$name.so; fi
  # shellcheck disable=SC2086
  expect "$file" "$status" "$rule" "$says" $options
done
expect "$scratch/new"$'\n'"line.so" 1 entry-point ""
expect "$scratch/control"$'\x01'"byte.so" 1 entry-point ""
expect "$not_elf" 1 shared-object "not an ELF file"
expect "$dir/no-such-file.so" 2 "cannot be read" "No such file"

# After "--" every word is a file, one that begins with '-' too.
cp "$kept" "$scratch/-dash.so"
status=0
out=$(cd "$scratch" && "$check" "${allow[@]}" -- -dash.so 2>&1) || status=$?
[ "$status" -eq 0 ] && [ -z "$out" ] || {
  printf 'kbx-check -- -dash.so: exit %s, want 0 and no line, got\n%s\n' "$status" "$out"
  fail=1
}

# The informational options answer and exit 0 without a file.
for option in "--help|usage: kbx-check " "-h|usage: kbx-check " "--version|kbx-check " \
  "--rules|# What the appliance gives a module"; do
  IFS='|' read -r name first <<<"$option"
  status=0
  out=$("$check" "$name" 2>&1) || status=$?
  if [ "$status" -ne 0 ] || [ "${out:0:${#first}}" != "$first" ]; then
    printf '%s: exit %s, want 0 and output starting "%s", got\n%s\n' "$name" "$status" "$first" "$out"
    fail=1
  fi
done

# At most ten lines of one rule, then one that counts the rest.
out=$("$check" "${allow[@]}" "$dir/libkbx_fixture_many_exports.so" 2>/dev/null) || true
if [ "$(grep -c ': warning: exports: KbxFixtureExtra' <<<"$out")" -ne 10 ] ||
  ! grep -qF ": warning: exports: 2 more like these; " <<<"$out"; then
  printf 'twelve exports, want ten lines and a count, got\n%s\n' "$out"
  fail=1
fi
expect "$scratch/soname.so" 2 "cannot be read" "broken dynamic data: a name lies beyond its string table"

# kbx-check alone, without the kit's libraries beside it, reads the table
# of a module that needs none of them.
mkdir -p "$scratch/alone/bin"
cp "$check" "$scratch/alone/bin/"
check_alone=$scratch/alone/bin/$(basename "$check")
out=$("$check_alone" "${allow[@]}" "$kept" 2>&1) || {
  printf 'kbx-check alone refuses %s:\n%s\n' "$kept" "$out"
  fail=1
}
# ... and still finds the name that no library it needs defines.
out=$("$check_alone" "${allow[@]}" "$dir/libkbx_fixture_undefined_function.so" 2>&1) || true
grep -qF ": undefined-symbol: it names KbxFixtureNowhere" <<<"$out" || {
  printf 'kbx-check alone on a module that names a function nowhere defined:\n%s\n' "$out"
  fail=1
}
# ... and shows a C++ name demangled beside its mangled one.
grep -qF ": undefined-symbol: it names _ZN11kbx_fixture7NowhereEv (kbx_fixture::Nowhere())," <<<"$out" || {
  printf 'a C++ name defined nowhere, want it demangled too, got\n%s\n' "$out"
  fail=1
}
# ... and says that it cannot read the table of one that needs the kit.
out=$("$check_alone" "${allow[@]}" "$dir/libkbx_fixture_needs_kit.so" 2>&1) || true
grep -qF "warning: api-table: its table was not read: libKBXClient.so, which the appliance provides, was not found" <<<"$out" || {
  printf 'kbx-check alone on a module that needs the kit:\n%s\n' "$out"
  fail=1
}

# kbx-check apart from the platform's libraries (and with the target's
# table reader where there is one): --library-path gives them, and the table
# read loads them first, as the framework does, for a module that calls the
# platform without linking its library.
libdir=$(dirname "$(dirname "$check")")/lib
mkdir -p "$scratch/apart/bin" "$scratch/apart/lib"
cp "$check" "$scratch/apart/bin/"
[ ! -d "$libdir/kbx" ] || ln -s "$libdir/kbx" "$scratch/apart/lib/kbx"
check_apart=$scratch/apart/bin/$(basename "$check")
out=$("$check_apart" "${allow[@]}" --library-path "$libdir" "$dir/libkbx_fixture_calls_platform.so" 2>&1) || {
  printf 'kbx-check with the platform in --library-path refuses a module that calls it:\n%s\n' "$out"
  fail=1
}
# Where two platform libraries define one name, the one first in the
# framework's order (the rules' platform lines: libQAROWebAPI.so before
# libQAROFHost.so) binds it; the module's GetAPITable throws if the other
# did.
out=$("$check_apart" "${allow[@]}" --library-path "$helper_dir/platform_order" --library-path "$libdir" \
  "$dir/libkbx_fixture_platform_order.so" 2>&1) || {
  printf 'two platform libraries defining one name, want the first of the framework'"'"'s order bound, got\n%s\n' "$out"
  fail=1
}
# ... and so does kbx-host beside it, its own stand-ins replaced by those
# copies: the table is read and the method called (it sets no outcome).
host_program=$(dirname "$check")/kbx-host
if [ "$machine" = host ] && [ -x "$host_program" ]; then
  out=$(LD_LIBRARY_PATH="$helper_dir/platform_order" "$host_program" \
    --module "$dir/libkbx_fixture_platform_order.so" call QARO.KBX.Fixture 1 get 2>&1) || true
  [ "$out" = '{"success":false,"error":{"code":103,"message":"the handler set no outcome"}}' ] || {
    printf 'kbx-host, two platform libraries defining one name, want the first of the framework'"'"'s order bound, got\n%s\n' "$out"
    fail=1
  }
fi

if [ "$machine" = target ]; then
  # Under an address-space limit the emulator reserves a smaller guest
  # space; under one too small even for that, the line names the emulator's
  # failure with its reason, exit 2, not the module's.
  status=0
  out=$(ulimit -v 4000000 && "$check" "${allow[@]}" "$kept" 2>/dev/null) || status=$?
  [ "$status" -eq 0 ] && [ -z "$out" ] || {
    printf 'under ulimit -v 4000000: exit %s\n%s\n' "$status" "$out"
    fail=1
  }
  status=0
  out=$(ulimit -v 400000 && "$check" "${allow[@]}" "$kept" 2>/dev/null) || status=$?
  [ "$status" -eq 2 ] && grep -qF ": api-table: its table was not read: the emulator " <<<"$out" &&
    grep -qF " could not run the table reader: Unable to reserve " <<<"$out" || {
    printf 'under ulimit -v 400000: exit %s\n%s\n' "$status" "$out"
    fail=1
  }
else
  # The command that shows the failure stays one word per path in a shell.
  mkdir -p "$scratch/with space"
  cp "$dir/libkbx_fixture_null_table.so" "$scratch/with space/it's.so"
  out=$("$check" "${allow[@]}" "$scratch/with space/it's.so" 2>/dev/null) || true
  grep -qF "see the failure with kbx-host --module '$scratch/with space/it'\"'\"'s.so' call API 1 get" <<<"$out" || {
    printf 'a path with a space and a quote, want it quoted for the shell, got\n%s\n' "$out"
    fail=1
  }
fi

# A rule that cannot be run is a warning that names it; --strict makes it
# a breach.
for strict in "" --strict; do
  status=0
  out=$("$check_alone" "${allow[@]}" $strict "$dir/libkbx_fixture_needs_kit.so" 2>/dev/null) || status=$?
  want=$([ -n "$strict" ] && echo 1 || echo 0)
  [ "$status" -eq "$want" ] || {
    printf 'kbx-check alone %s on a module that needs the kit: exit %s, want %s\n%s\n' \
      "$strict" "$status" "$want" "$out"
    fail=1
  }
done
out=$("$check" "${allow[@]}" --allow-needed libkbx_fixture_helper.so \
  "$dir/libkbx_fixture_needs_helper.so" 2>/dev/null) || true
grep -qF ": warning: undefined-symbol: not checked: libkbx_fixture_helper.so, which it needs" <<<"$out" || {
  printf 'a needed library not found, want the undefined-symbol rule named as skipped, got\n%s\n' "$out"
  fail=1
}

# Installed as Debian's packages lay it out: kbx-check in PREFIX/bin, the
# target's libraries (and the table reader) in PREFIX/lib/powerpc-linux-gnu.
if [ "$machine" = target ]; then
  multiarch=$scratch/installed/usr/lib/powerpc-linux-gnu
  mkdir -p "$scratch/installed/usr/bin" "$multiarch"
  cp "$check" "$scratch/installed/usr/bin/"
  ln -s "$libdir/kbx" "$multiarch/kbx"
  for library in "$libdir"/libKBXClient.so "$libdir"/libQARO*.so; do ln -s "$library" "$multiarch/"; done
  out=$("$scratch/installed/usr/bin/$(basename "$check")" "${allow[@]}" --strict \
    "$dir/libkbx_fixture_needs_kit.so" 2>/dev/null) || true
  grep -qF ": api-table: module $dir/libkbx_fixture_needs_kit.so: GetAPITable gave no table" <<<"$out" || {
    printf 'installed in the multiarch layout, want the table read, got\n%s\n' "$out"
    fail=1
  }
fi

# Without /proc (a chroot's way): kbx-check finds its own file and place by
# the path it was run by. (Where a private mount cannot be made, or a
# sanitizer's runtime needs /proc, it is not tried.)
if unshare -m --propagation private sh -c 'mount -t tmpfs none /proc && exec "$0" --version' "$check" >/dev/null 2>&1; then
  status=0
  out=$(unshare -m --propagation private sh -c 'mount -t tmpfs none /proc && exec "$@"' sh \
    "$check" "${allow[@]}" "$kept" 2>/dev/null) || status=$?
  [ "$status" -eq 0 ] && [ -z "$out" ] || {
    printf 'without /proc: exit %s\n%s\n' "$status" "$out"
    fail=1
  }
fi

# A module that ends the process while loaded prints no line of the files
# before it a second time.
out=$("$check" "${allow[@]}" "$dir/libkbx_fixture_extra_export.so" \
  "$dir/libkbx_fixture_exit_in_load.so" 2>/dev/null || true)
if [ "$(grep -c 'warning: exports' <<<"$out")" -ne 1 ]; then
  printf 'lines of earlier files printed again:\n%s\n' "$out"
  fail=1
fi

# kbx-check killed while the child loops: the child and its helper go too.
rm -f "$KBX_FIXTURE_PIDFILE"
"$check" "${allow[@]}" --time-limit 600 "$dir/libkbx_fixture_loop_in_load.so" >/dev/null 2>&1 &
checker=$!
for _ in $(seq 600); do [ -s "$KBX_FIXTURE_PIDFILE" ] && break; sleep 0.1; done
kill -KILL "$checker" 2>/dev/null || true
wait "$checker" 2>/dev/null || true
if [ ! -s "$KBX_FIXTURE_PIDFILE" ]; then
  echo "the looping module never started"
  fail=1
else
  for _ in $(seq 300); do
    # shellcheck disable=SC2046
    alive $(cat "$KBX_FIXTURE_PIDFILE") || break
    sleep 0.1
  done
  # shellcheck disable=SC2046
  if alive $(cat "$KBX_FIXTURE_PIDFILE"); then
    echo "left running after kbx-check was killed: $(cat "$KBX_FIXTURE_PIDFILE")"
    fail=1
  fi
fi

[ $fail -eq 0 ] && echo "kbx-check: ${#rows[@]} cases, each verdict, rule and culprit as expected"
exit $fail
