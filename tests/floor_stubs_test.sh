#!/usr/bin/env bash
# sdk/floor/make_stubs.py on small ABI lists, a Versions file and a library
# of this machine: each symbol at the newest version at or below the floor
# of its family (not the oldest, not a newer one), left out when it has
# none unless an "instead" line names it (then at its oldest), the private
# versions never taken, what libc.so.6 took over put back where it was, and
# each stub a library of that soname, without an executable stack, that
# defines what the listing says.
# usage: floor_stubs_test.sh SOURCE_DIR SCRATCH CC READELF
set -euo pipefail
source=$1 scratch=$2 cc=$3 readelf=$4
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"

cat >rules.txt <<'RULES'
floor GLIBC_2.4
floor LIB_1.2
instead pipe2 call pipe, then fcntl
RULES
cat >libc.abilist <<'LIST'
GLIBC_2.0 printf F
GLIBC_2.4 printf F
GLIBC_2.37 printf F
GLIBC_2.0 memcpy F
GLIBC_2.0 pthread_create F
GLIBC_2.1 pthread_create F
GLIBC_2.34 pthread_create F
GLIBC_2.3.2 pthread_cond_wait F
GLIBC_2.33 stat F
GLIBC_2.9 pipe2 F
GLIBC_2.1 stdout D 0x4
GLIBC_PRIVATE __libc_secret F
LIST
cat >Versions <<'VERSIONS'
libc {
  GLIBC_2.0 {
    pthread_create; pthread_cond_wait;
    pthread_cond_wait;
  }
}
VERSIONS
# pthread_create is moved: libc.so.6 has it at the move's version above the
# floor; pthread_cond_wait, always in libc.so.6, stays.
printf 'LIB_1.0 { global: old; both; };\nLIB_1.2 { global: both; } LIB_1.0;\nLIB_2.0 { global: later; both; } LIB_1.2;\n' >lib.map
printf 'void old(void) {}\nvoid later(void) {}\n__asm__(".symver both1, both@LIB_1.0");\nvoid both1(void) {}\n__asm__(".symver both2, both@LIB_1.2");\nvoid both2(void) {}\n__asm__(".symver both3, both@@LIB_2.0");\nvoid both3(void) {}\n' >lib.c
"$cc" -x c -shared -fPIC -o libreal.so lib.c -Wl,--version-script=lib.map

python3 "$source/sdk/floor/make_stubs.py" --rules rules.txt --out stubs --cc "$cc" \
  --readelf "$readelf" --abilist libc.so.6=libc.abilist --moved libpthread.so.0=Versions \
  --elf libreal.so.1=libreal.so --soname librt.so.1

fail=0
# SONAME NAME VERSION (- for left out)
while read -r soname name version; do
  got=$(awk -v s="$soname" -v n="$name" '$1 == s && $2 == n { print $3 }' stubs/symbols.txt)
  if [ "${got:--}" != "$version" ]; then
    echo "$soname $name: got ${got:--}, want $version"
    fail=1
  fi
done <<'TABLE'
libc.so.6 printf GLIBC_2.4
libc.so.6 memcpy GLIBC_2.0
libc.so.6 stdout GLIBC_2.1
libc.so.6 stat -
libc.so.6 __libc_secret -
libc.so.6 pipe2 GLIBC_2.9
libc.so.6 pthread_create -
libpthread.so.0 pthread_create GLIBC_2.1
libc.so.6 pthread_cond_wait GLIBC_2.3.2
libpthread.so.0 pthread_cond_wait -
libreal.so.1 old LIB_1.0
libreal.so.1 both LIB_1.2
libreal.so.1 later -
TABLE

for stub in libc.so.6 libpthread.so.0 libreal.so.1 librt.so.1; do
  [ -f "stubs/$stub" ] || { echo "no stub $stub"; fail=1; continue; }
  soname=$("$readelf" -d "stubs/$stub" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "$stub" ] || { echo "stubs/$stub has soname $soname"; fail=1; }
  stack=$("$readelf" -lW "stubs/$stub" | awk '$1 == "GNU_STACK" { print $7 }')
  [ "$stack" = RW ] || { echo "stubs/$stub has the stack ${stack:-of no GNU_STACK header}"; fail=1; }
done
symbols=$("$readelf" --dyn-syms -W stubs/libc.so.6)
for want in 'printf@@GLIBC_2.4' 'stdout@@GLIBC_2.1'; do
  grep -q " $want\$" <<<"$symbols" || { echo "stubs/libc.so.6 does not define $want"; fail=1; }
done
object=$(awk '$8 ~ /^stdout@/ { print $3, $4 }' <<<"$symbols")
[ "$object" = "4 OBJECT" ] || { echo "stdout is not a 4-byte object: $object"; fail=1; }
[ $fail -eq 0 ] && echo "floor stubs: as wanted"
exit $fail
