#!/usr/bin/env bash
# Makes sure the tools and libraries the build needs are present.  As root,
# installs what is missing with apt-get (one update, one install); otherwise
# only reports it.  Quick and silent when everything is there.
set -euo pipefail

# package:probe, where the probe is a command on PATH or an absolute file
# (or a glob of files) the package provides.
requirements=(
  "make:make"
  "clang:clang"
  "libc6-dev:/usr/include/stdio.h"
  "libstdc++-12-dev:/usr/include/c++/*/vector"
  "lld:ld.lld"
  "llvm:llvm-nm"
  "llvm:llvm-readelf"
  "llvm:llvm-objcopy"
  "llvm:llvm-mc"
  "llvm:llvm-ar"
  "llvm:llvm-cxxfilt"
  "llvm:yaml2obj"
  "elfutils:eu-readelf"
  "elfutils:eu-elflint"
  "python3:python3"
  "lld:lld-link"
  "cmake:cmake"
  "ninja-build:ninja"
  "pkg-config:pkg-config"
  "zlib1g-dev:/usr/include/zlib.h"
  "libgtest-dev:/usr/include/gtest/gtest.h"
  "libgtest-dev:/usr/lib/*/libgtest.a"
  "libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a"
  "libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.asan-x86_64.a"
  "python3-pyelftools:/usr/lib/python3/dist-packages/elftools/__init__.py"
  "llvm-14-linker-tools:/usr/lib/llvm-14/lib/LLVMgold.so"
  # The i386 C library, start files, libgcc and C++ library for clang -m32
  # (no compiler comes with them: recommended packages are not installed).
  "libc6-dev-i386:/usr/lib32/libc.a"
  "libc6-dev-i386:/usr/include/x86_64-linux-gnu/gnu/stubs-32.h"
  "lib32gcc-12-dev:/usr/lib/gcc/x86_64-linux-gnu/12/32/crtbegin.o"
  "lib32gcc-12-dev:/usr/lib/gcc/x86_64-linux-gnu/12/32/libgcc_eh.a"
  "lib32stdc++-12-dev:/usr/lib/gcc/x86_64-linux-gnu/12/32/libstdc++.so"
  "libc6-dev-x32:/usr/libx32/crt1.o"
  "libx32gcc-12-dev:/usr/lib/gcc/x86_64-linux-gnu/12/x32/crtbegin.o"
  "libx32stdc++-12-dev:/usr/lib/gcc/x86_64-linux-gnu/12/x32/libstdc++.so"
)

present() {
  local probe=$1 f
  if [[ $probe == /* ]]; then
    for f in $probe; do
      [[ -e $f ]] && return 0
    done
    return 1
  fi
  command -v "$probe" >/dev/null 2>&1
}

missing=()
for req in "${requirements[@]}"; do
  pkg=${req%%:*}
  probe=${req#*:}
  if ! present "$probe"; then
    [[ " ${missing[*]-} " == *" $pkg "* ]] || missing+=("$pkg")
  fi
done

if (( ${#missing[@]} == 0 )); then
  exit 0
fi

if (( EUID != 0 )); then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: as root, run: apt-get install -y ${missing[*]}" >&2
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null

for req in "${requirements[@]}"; do
  if ! present "${req#*:}"; then
    echo "install-deps: ${req#*:} is still missing after installing ${req%%:*}" >&2
    exit 1
  fi
done
