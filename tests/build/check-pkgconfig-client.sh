#!/usr/bin/env bash
# Builds a C client against an installed kel using only pkg-config's flags
# and runs it.
#
#   check-pkgconfig-client.sh PREFIX CLIENT.c WORKDIR CC PKG_CONFIG READELF VERSION
set -euo pipefail
prefix=$1 src=$2 work=$3 cc=$4 pkgconfig=$5 readelf=$6 version=$7

rm -rf "$work"
mkdir -p "$work"

pc=$(find "$prefix" -name kel.pc -path '*/pkgconfig/*' | head -n 1)
[[ -n $pc ]] || { echo "FAIL: no kel.pc under $prefix" >&2; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR

[[ $("$pkgconfig" --modversion kel) == "$version" ]] ||
  { echo "FAIL: kel.pc has version $("$pkgconfig" --modversion kel), not $version" >&2; exit 1; }
libdir=$("$pkgconfig" --variable=libdir kel)
includedir=$("$pkgconfig" --variable=includedir kel)
for d in "$libdir" "$includedir"; do
  [[ $(cd "$d" && pwd -P) == $(cd "$prefix" && pwd -P)/* ]] ||
    { echo "FAIL: kel.pc points at $d, outside $prefix" >&2; exit 1; }
done

# The shared library, its SONAME link and the development link.
soname=$("$readelf" -d "$libdir/libkel.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == libkel.so.${version%%.*} ]] ||
  { echo "FAIL: SONAME is '$soname'" >&2; exit 1; }
[[ -L $libdir/libkel.so && -L $libdir/$soname && -f $libdir/libkel.so.$version ]] ||
  { echo "FAIL: missing libkel.so links in $libdir:" >&2; ls -l "$libdir" >&2; exit 1; }
[[ -f $includedir/kel.h && -f $includedir/kel/kel-config.h ]] ||
  { echo "FAIL: headers missing under $includedir" >&2; exit 1; }

# shellcheck disable=SC2046
"$cc" -std=c11 -pedantic -Wall -Wextra -Werror -fuse-ld=lld -o "$work/client" "$src" \
  $("$pkgconfig" --cflags --libs kel)
out=$(LD_LIBRARY_PATH=$libdir "$work/client")
echo "$out"
[[ $out == "kel $version" ]] || { echo "FAIL: unexpected output" >&2; exit 1; }
