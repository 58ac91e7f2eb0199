#!/usr/bin/env bash
# Checks the library's dynamic symbols against its public headers:
#  - everything the library exports has C linkage: an exported C++-mangled
#    name is a KEL_API declaration that lost its extern "C" (or an internal
#    helper that lost its hidden visibility), which C clients cannot link
#    against.  (The link's version script keeps the standard library's
#    template instantiations out of the dynamic symbol table.)
#  - with a C compiler and the include folder given, every KEL_API function
#    or object declared by a public header is defined and exported (a
#    declared but undefined export fails a client at link time), and every
#    exported name is declared by a public header.
#
#   check-exports.sh LIBRARY [LLVM_NM] [LLVM_CXXFILT] [CC INCLUDE_DIR]
set -euo pipefail

lib=$1
nm=${2:-llvm-nm}
cxxfilt=${3:-llvm-cxxfilt}
cc=${4:-}
include=${5:-}

[[ -f $lib ]] || { echo "FAIL: $lib does not exist" >&2; exit 1; }

exported=$("$nm" -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sort -u)
mangled=$(echo "$exported" | awk '/^_Z/')
bad=$(if [[ -n $mangled ]]; then paste <(echo "$mangled") <(echo "$mangled" | "$cxxfilt"); fi)
if [[ -n $bad ]]; then
  echo "FAIL: $lib exports names without C linkage:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "OK: every name $lib exports has C linkage ($(echo "$exported" | wc -l) symbols)"

[[ -n $cc && -n $include ]] || exit 0

# The names the public headers declare with KEL_API (which carries the
# default visibility): the top-level function and object declarations of
# one C unit that includes every header, read from the compiler's AST.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$include" && find . -name '*.h' | sed 's|^\./||' | sort) |
  while read -r h; do echo "#include <$h>"; done >"$work/all.c"
"$cc" -std=c11 -fsyntax-only -I"$include" -Xclang -ast-dump "$work/all.c" >"$work/ast"
declared=$(awk '
  /^[|`]-(FunctionDecl|VarDecl) / {
    line = $0; sub(/ '"'"'.*/, "", line); n = split(line, w, " "); name = w[n]; next
  }
  /^[|`]-/ { name = ""; next }
  /^[| ] [|`]-VisibilityAttr/ && name != "" { print name; name = "" }
' "$work/ast" | sort -u)
[[ -n $declared ]] || { echo "FAIL: no KEL_API declaration found under $include" >&2; exit 1; }

undefined=$(comm -23 <(echo "$declared") <(echo "$exported"))
undeclared=$(comm -13 <(echo "$declared") <(echo "$exported"))
status=0
if [[ -n $undefined ]]; then
  echo "FAIL: declared with KEL_API but not exported by $lib:" >&2
  echo "$undefined" >&2
  status=1
fi
if [[ -n $undeclared ]]; then
  echo "FAIL: exported by $lib but declared by no public header:" >&2
  echo "$undeclared" >&2
  status=1
fi
[[ $status -eq 0 ]] || exit 1
echo "OK: the $(echo "$declared" | wc -l) KEL_API declarations of the public headers are the names $lib exports"
