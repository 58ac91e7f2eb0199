#!/usr/bin/env bash
# Checks that nothing of the library runs when it is loaded or unloaded: no
# C++ dynamic initialisers, no destructors registered at exit, and no more
# .init_array/.fini_array entries than the C runtime's start files put into
# any shared library made by the same compiler and linker.
#
#   check-no-static-init.sh LIBRARY CC [LLVM_NM] [LLVM_READELF]
set -euo pipefail

lib=$1
cc=$2
nm=${3:-llvm-nm}
readelf=${4:-llvm-readelf}

if [[ ! -f $lib ]]; then
  echo "FAIL: $lib does not exist" >&2
  exit 1
fi

status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

# Dynamic initialisers of namespace-scope objects, and the per-variable
# functions they call.
inits=$("$nm" --defined-only "$lib" | grep -E '_GLOBAL__sub_I_|_GLOBAL__D_|__cxx_global_var_init|__cxx_global_array_dtor' || true)
if [[ -n $inits ]]; then
  fail "$lib has static initialisers or destructors:"
  echo "$inits" >&2
fi

# Registration of destructors (function-local statics, thread_locals) and
# the iostream initialiser.
imports=$("$nm" -D --undefined-only "$lib" | awk '{print $NF}' |
  grep -E '^(__cxa_atexit|atexit|__cxa_thread_atexit|__cxa_thread_atexit_impl|_ZNSt8ios_base4InitC[12]Ev)(@.*)?$' || true)
if [[ -n $imports ]]; then
  fail "$lib imports functions that run code at exit or at load:"
  echo "$imports" >&2
fi

# The sizes of the arrays the loader walks, from the dynamic section.
array_size() { # FILE TAG
  "$readelf" -d "$1" | awk -v tag="($2)" '$2 == tag { print $3; found = 1 } END { if (!found) print 0 }'
}
sections() { # FILE
  "$readelf" -S -W "$1" | grep -oE '\.(ctors|dtors)[^ ]*' | sort -u || true
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo 'int kel_reference_function(void) { return 0; }' > "$scratch/ref.c"
"$cc" -shared -fPIC -fuse-ld=lld -o "$scratch/libref.so" "$scratch/ref.c"

entries_at() { # FILE ARRAY-TAG SIZE-TAG: names of the functions in the array
  local file=$1 addr size
  addr=$("$readelf" -d "$file" | awk -v tag="($2)" '$2 == tag { print $3 }')
  size=$(array_size "$file" "$3")
  [[ -n $addr && $size != 0 ]] || return 0
  # Each entry is a relative relocation whose addend is the function.
  local off target name
  "$readelf" -r -W "$file" | awk '$3 == "R_X86_64_RELATIVE" { print $1, $4 }' |
  while read -r off target; do
    (( 0x$off >= addr && 0x$off < addr + size )) || continue
    name=$("$nm" --defined-only "$file" | awk -v a="$(printf '%016x' $((0x$target)))" '$1 == a { print $3; exit }')
    echo "  0x$target ${name:-?}"
  done
}

for pair in "INIT_ARRAYSZ INIT_ARRAY" "FINI_ARRAYSZ FINI_ARRAY" "PREINIT_ARRAYSZ PREINIT_ARRAY"; do
  read -r sz arr <<<"$pair"
  have=$(array_size "$lib" "$sz")
  want=$(array_size "$scratch/libref.so" "$sz")
  have=${have% *}
  if (( ${have:-0} > ${want:-0} )); then
    fail "$lib has $have bytes of $arr, an empty library $want; its entries:"
    entries_at "$lib" "$arr" "$sz" >&2 || true
  fi
done

extra=$(comm -23 <(sections "$lib") <(sections "$scratch/libref.so"))
if [[ -n $extra ]]; then
  fail "$lib has constructor sections:"
  echo "$extra" >&2
fi

if (( status == 0 )); then
  echo "OK: nothing of $lib runs at load or unload"
fi
exit $status
