# What the benchmark scripts share; sourced after "here" names the source
# tree and "build" the optimised build without sanitizers.

# Configures and builds the build of "build" when one of the client
# programs NAME... is missing: the release preset for build/release, a
# Release configuration of its own for any other folder.
build_clients() { # NAME...
  local name missing=()
  for name in "$@"; do
    [[ -x $build/examples/$name/$name ]] || missing+=("$name")
  done
  ((${#missing[@]} > 0)) || return 0
  if [[ $build == "$here/build/release" ]]; then
    (cd "$here" && cmake --preset release >/dev/null)
  else
    cmake -S "$here" -B "$build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$here/cmake/clang-lld.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DKEL_SANITIZE=OFF -DKEL_FUZZ=OFF >/dev/null
  fi
  cmake --build "$build" --target "$@" -j 6 >/dev/null
}
