#!/usr/bin/env bash
# Configures and builds a client project that finds the installed kel with
# find_package, then runs the client.
#
#   check-cmake-client.sh PREFIX CLIENT-SOURCE-DIR WORKDIR CMAKE GENERATOR TOOLCHAIN VERSION
set -euo pipefail
prefix=$1 src=$2 work=$3 cmake=$4 generator=$5 toolchain=$6 version=$7

rm -rf "$work"
"$cmake" -S "$src" -B "$work" -G "$generator" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
  -DKEL_EXPECTED_VERSION="$version"
kel_dir=$(sed -n 's/^kel_DIR:PATH=//p' "$work/CMakeCache.txt")
[[ $(cd "$kel_dir" && pwd -P) == $(cd "$prefix" && pwd -P)/* ]] ||
  { echo "FAIL: found the kel package in $kel_dir, outside $prefix" >&2; exit 1; }
"$cmake" --build "$work"
# The client finds the library through the run path CMake gave it.
out=$("$work/kel_client")
echo "$out"
[[ $out == "kel $version" ]] || { echo "FAIL: unexpected output" >&2; exit 1; }
