#!/usr/bin/env bash
# What a user of an installed kel meets: the clients in PREFIX/bin run
# without any environment variable, and the README's client example, built
# with the README's command, runs without any either.
#
#   check-installed-clients.sh PREFIX README WORKDIR PKG_CONFIG
set -euo pipefail
prefix=$1 readme=$2 work=$3 pkgconfig=$4

rm -rf "$work"
mkdir -p "$work"
cd "$work"

# Runs a command with an empty environment (PATH only, for the compiler the
# command names).
bare() { env -i PATH=/usr/bin:/bin "$@"; }

failed=0
for client in kel-nm kel-dump kel-ar kel-addr2line kel-demangle; do
  program=$prefix/bin/$client
  [[ -x $program ]] || { echo "FAIL: $program is not installed" >&2; failed=1; continue; }
  status=0
  bare "$program" --help >out.txt 2>err.txt || status=$?
  if grep -q 'shared object\|shared libraries' err.txt || [[ $status == 127 ]]; then
    echo "FAIL: $client does not start from $prefix/bin:" >&2; cat err.txt >&2; failed=1
  fi
done
libdir=$(dirname "$(find "$prefix" -name 'libkel.so' | head -n 1)")
bare "$prefix/bin/kel-nm" -D "$libdir/libkel.so" >symbols.txt ||
  { echo "FAIL: the installed kel-nm cannot list the installed library" >&2; failed=1; }
grep -q ' T kel_openr$' symbols.txt ||
  { echo "FAIL: kel-nm -D libkel.so does not list kel_openr" >&2; failed=1; }

# The README's example: the indented lines from the first "#include" to the
# command, and the command itself (a "clang" line with its
# continuation lines).
awk '/^## Building a client/ { on = 1; next }
     on && /^    #include/ { code = 1 }
     code && /^    clang / { exit }
     code { sub(/^    /, ""); print }' "$readme" >client.c
awk '/^## Building a client/ { on = 1; next }
     on && /^    clang / { cmd = 1 }
     cmd && !/^    / { exit }
     cmd { sub(/^    /, ""); print }' "$readme" >build.sh
[[ -s client.c && -s build.sh ]] ||
  { echo "FAIL: no client example or command in $readme" >&2; exit 1; }
pc=$(dirname "$(find "$prefix" -name kel.pc -path '*/pkgconfig/*' | head -n 1)")
# The command as the README gives it, with pkg-config told where the prefix
# is (as the README says for a prefix it does not search).
env -i PATH="$(dirname "$pkgconfig"):/usr/bin:/bin" PKG_CONFIG_PATH="$pc" bash -e build.sh ||
  { echo "FAIL: the README's command does not build its client:" >&2; cat build.sh >&2; exit 1; }
bare ./client "$libdir/libkel.so" >sections.txt ||
  { echo "FAIL: the README's client does not run without environment variables" >&2; exit 1; }
grep -q '^\.text [0-9]' sections.txt ||
  { echo "FAIL: the README's client lists no .text section:" >&2; head sections.txt >&2; exit 1; }
[[ $failed == 0 ]] && echo "installed clients and the README's client run as installed"
exit $failed
