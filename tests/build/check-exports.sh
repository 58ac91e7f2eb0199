#!/usr/bin/env bash
# Checks that everything the library exports has C linkage: an exported
# C++-mangled name is a KEL_API declaration that lost its extern "C" (or an
# internal helper that lost its hidden visibility), which C clients cannot
# link against.  (The link's version script keeps the standard library's
# template instantiations out of the dynamic symbol table.)
#
#   check-exports.sh LIBRARY [LLVM_NM] [LLVM_CXXFILT]
set -euo pipefail

lib=$1
nm=${2:-llvm-nm}
cxxfilt=${3:-llvm-cxxfilt}

[[ -f $lib ]] || { echo "FAIL: $lib does not exist" >&2; exit 1; }

mangled=$("$nm" -D --defined-only "$lib" | awk '$3 ~ /^_Z/ { print $3 }')
bad=$(if [[ -n $mangled ]]; then paste <(echo "$mangled") <(echo "$mangled" | "$cxxfilt"); fi)
if [[ -n $bad ]]; then
  echo "FAIL: $lib exports names without C linkage:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "OK: every name $lib exports has C linkage ($("$nm" -D --defined-only "$lib" | wc -l) symbols)"
