#!/usr/bin/env bash
# The clients with plugins:
#   llvmgold   LLVM's bitcode plugin over `clang -flto -c` objects of C and
#              C++ sources and an archive of them: kel-nm --plugin lists the
#              names llvm-nm -g lists, with llvm-nm's class for undefined,
#              common and weak symbols and 'T' for every other definition
#              (the plugin reports no sections, only kinds); kel-dump
#              recognises them; kel-ar --plugin s writes the symbol map
#              llvm-ar s writes.  Exits 77 (skip) when the plugin is absent.
#   installed  a client installed under a scratch prefix finds the stand-in
#              plugin in the prefix's lib/kel-plugins when run by a bare
#              name, whatever "PATH" holds, and does not load a plugin file
#              that other users may write to.
#
#   clients.sh llvmgold WORK KEL_NM KEL_DUMP KEL_AR PLUGIN
#   clients.sh installed WORK CMAKE BUILD_DIR STAND_IN_SOURCE INCLUDE_DIR
set -euo pipefail
mode=$1 work=$2
shift 2
rm -rf "$work" && mkdir -p "$work" && cd "$work"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

case $mode in
  llvmgold)
    nm=$1 dump=$2 ar=$3 plugin=$4
    if [[ ! -f $plugin ]]; then
      echo "SKIP: no bitcode plugin at $plugin (package llvm-14-linker-tools)"
      exit 77
    fi
    for tool in clang clang++ llvm-nm llvm-ar; do
      command -v "$tool" >/dev/null || { echo "clients.sh: $tool not found" >&2; exit 1; }
    done
    # The plugin frees the names it reports only in a cleanup step the
    # library does not offer: its own allocations are not the library's.
    echo "leak:LLVMgold.so" >lsan.supp
    export LSAN_OPTIONS="suppressions=$work/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

    cat >globals.c <<'SRC'
int data_var = 1;
int common_var;
static int local_var;
const char text[] = "text";
__attribute__((weak)) int weak_fn(void) { return local_var; }
__attribute__((weak)) int weak_data = 4;
extern int weak_ref __attribute__((weak));
extern int undefined_var;
extern void undefined_fn(void);
static inline int twice(int x) { return 2 * x; }
__attribute__((visibility("hidden"))) int hidden_var;
int use(void) { undefined_fn(); return twice(data_var) + undefined_var + (&weak_ref != 0); }
SRC
    cat >classes.cc <<'SRC'
namespace ns { struct S { int f(int, long); static int g; virtual ~S(); }; }
int ns::S::f(int x, long y) { return x + (int)y + g; }
int ns::S::g = 3;
ns::S::~S() {}
extern int outside(double);
inline int inl(int x) { return x * 2; }
template <class T> T tmpl(T t) { return t; }
int user() { return outside(1.0) + inl(3) + tmpl(4) + tmpl('c'); }
SRC
    clang -flto -fcommon -O1 -c globals.c -o globals.o
    clang++ -flto -O0 -c classes.cc -o classes.o
    llvm-ar qcS plain.a globals.o classes.o
    cp plain.a ref.a
    llvm-ar s ref.a

    # "CLASS NAME" per symbol, sorted: llvm-nm's classes, with every
    # definition that is not weak or common as 'T'.
    normalise() { awk 'NF >= 2 { c = $(NF-1); n = $NF;
                                 if (c !~ /^[UwCWvV]$/) c = "T";
                                 if (c == "v") c = "w"; if (c == "V") c = "W";
                                 print c, n }' | sort; }
    for input in globals.o classes.o plain.a; do
      status=0
      "$nm" --plugin "$plugin" "$input" >kel.out 2>kel.err || status=$?
      [[ $status == 0 && ! -s kel.err ]] ||
        { fail "kel-nm --plugin $input: status $status"; cat kel.err; continue; }
      llvm-nm -g "$input" >ref.out
      if ! diff -u <(normalise <ref.out) <(normalise <kel.out) >diff.txt; then
        fail "kel-nm --plugin $input differs from llvm-nm -g:"; head -30 diff.txt
      fi
      # The headings of an archive's members, in order.
      if ! diff -u <(grep ':$' ref.out) <(grep ':$' kel.out) >diff.txt; then
        fail "kel-nm --plugin $input: member headings differ:"; head -20 diff.txt
      fi
    done
    # Without the plugin the bitcode is no format the library reads.
    status=0
    "$nm" globals.o >kel.out 2>kel.err || status=$?
    [[ $status == 1 ]] && grep -q "globals.o: File format not recognized" kel.err ||
      fail "kel-nm without a plugin: status $status, $(cat kel.err)"

    out=$("$dump" --plugin "$plugin" globals.o)
    grep -q "^globals.o: object, file format plugin$" <<<"$out" ||
      fail "kel-dump --plugin: $out"

    cp plain.a kel.a
    "$ar" --plugin "$plugin" s kel.a || fail "kel-ar --plugin s: status $?"
    map() { llvm-nm --print-armap "$1" | sed -n '/^Archive map$/,/^$/p' | sed '/^$/d' | sort; }
    [[ $(map ref.a | wc -l) -gt 10 ]] || fail "llvm-ar s wrote no map"
    if ! diff -u <(map ref.a) <(map kel.a) >diff.txt; then
      fail "kel-ar --plugin s: the map differs from llvm-ar's:"; head -30 diff.txt
    fi
    # r with the plugin writes the map as well.
    cp plain.a kel-r.a
    "$ar" --plugin "$plugin" r kel-r.a globals.o || fail "kel-ar --plugin r: status $?"
    if ! diff -u <(map ref.a) <(map kel-r.a) >diff.txt; then
      fail "kel-ar --plugin r: the map differs from llvm-ar's:"; head -30 diff.txt
    fi
    ;;

  installed)
    cmake=$1 build=$2 source=$3 include=$4
    "$cmake" --install "$build" --prefix "$work/prefix" >install.log ||
      { cat install.log; exit 1; }
    [[ -x $work/prefix/bin/kel-nm ]] || { echo "no kel-nm installed"; exit 1; }
    build_plugin() {
      clang -shared -fPIC -fuse-ld=lld -std=c11 -I"$include" -DSTAND_IN_CLAIM \
        -DSTAND_IN_TAG="\"$1\"" -o "$2" "$source"
    }
    mkdir -p prefix/lib/kel-plugins decoy/bin decoy/lib/kel-plugins
    build_plugin INSTALLED prefix/lib/kel-plugins/claim.so
    # A decoy installation that a lookup through PATH would find.
    cp prefix/bin/kel-nm decoy/bin/kel-nm
    build_plugin DECOY decoy/lib/kel-plugins/claim.so
    printf 'KEL-STAND-IN\n0 installed_def\n2 installed_undef\n' >input.stand
    export STAND_IN_LOG=$work/log

    # run: kel-nm under the bare name "kel-nm", with only the decoy on PATH.
    run() {
      PATH="$work/decoy/bin" "$BASH" -c 'exec -a kel-nm "$0" "$@"' \
        "$work/prefix/bin/kel-nm" input.stand
    }
    status=0
    out=$(run 2>err.txt) || status=$?
    expected=$'00000000 T installed_def\n         U installed_undef'
    [[ $status == 0 && $out == "$expected" ]] ||
      fail "installed kel-nm: status $status, output: $out $(cat err.txt)"
    grep -q "^INSTALLED hook name=input.stand " log || fail "the installed plugin was not asked"
    ! grep -q DECOY log || fail "the decoy's plugin was loaded: $(cat log)"

    # A plugin file anyone may write to is not loaded.
    rm -f log
    chmod o+w prefix/lib/kel-plugins/claim.so
    status=0
    out=$(run 2>err.txt) || status=$?
    [[ $status == 1 ]] || fail "kel-nm with a plugin writable by others: status $status"
    grep -q "claim.so: plugin not loaded: writable by other users" err.txt ||
      fail "no report of the plugin writable by others: $(cat err.txt)"
    grep -q "input.stand: File format not recognized" err.txt ||
      fail "the file was recognised without the plugin: $(cat err.txt)"
    [[ ! -s log ]] || fail "a plugin writable by others was loaded: $(cat log)"
    ;;
  *)
    echo "clients.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
[[ $failed == 0 ]] && echo "clients.sh $mode: OK"
exit $failed
