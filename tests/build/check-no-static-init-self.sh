#!/usr/bin/env bash
# The load-time check again, read by the library itself: kel-nm lists the
# library's symbols and kel-dump its sections, so the library confirms that
# it defines no dynamic initialisers, imports no exit-time registration, and
# has no larger .init_array/.fini_array than an empty library.
#
#   check-no-static-init-self.sh LIBRARY CC KEL_NM KEL_DUMP
set -euo pipefail

lib=$1
cc=$2
kel_nm=$3
kel_dump=$4

status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

inits=$("$kel_nm" "$lib" | grep -E '_GLOBAL__sub_I_|_GLOBAL__D_|__cxx_global_var_init|__cxx_global_array_dtor' || true)
if [[ -n $inits ]]; then
  fail "$lib has static initialisers or destructors:"
  echo "$inits" >&2
fi

imports=$("$kel_nm" -D "$lib" | awk '$1 == "U" || $2 == "U" { print $NF }' |
  grep -E '^(__cxa_atexit|atexit|__cxa_thread_atexit|__cxa_thread_atexit_impl|_ZNSt8ios_base4InitC[12]Ev)(@.*)?$' || true)
if [[ -n $imports ]]; then
  fail "$lib imports functions that run code at exit or at load:"
  echo "$imports" >&2
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo 'int kel_reference_function(void) { return 0; }' > "$scratch/ref.c"
"$cc" -shared -fPIC -fuse-ld=lld -o "$scratch/libref.so" "$scratch/ref.c"

# Size of a named section in kel-dump -h's listing (second column after the
# name), 0 when absent.
section_size() { # FILE NAME
  local hex
  hex=$("$kel_dump" -h "$1" | awk -v n="$2" '$2 == n { print $3; exit }')
  echo $((16#${hex:-0}))
}

for s in .init_array .fini_array .preinit_array .ctors .dtors; do
  have=$(section_size "$lib" "$s")
  want=$(section_size "$scratch/libref.so" "$s")
  if (( have > want )); then
    fail "$lib has $have bytes of $s, an empty library $want"
  fi
done

if (( status == 0 )); then
  echo "OK: the library finds nothing of itself that runs at load or unload"
fi
exit $status
