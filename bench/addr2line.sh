#!/usr/bin/env bash
# Times source-line lookup of many addresses in a large DWARF 4 program:
#   kel-addr2line -f -i -e PROG ADDR...  against  llvm-addr2line -f -i -e PROG ADDR...
# with elapsed seconds, peak resident memory and the ratios kel / llvm,
# one run of each, and compares the answers.
#
#   bench/addr2line.sh [PROG]
#
# Without PROG, a program is built once from UNITS (default 300) generated
# C++ units that use the standard containers, streams and algorithms,
# compiled with clang++ -g -gdwarf-4 -O1 and linked by ld.lld, in
# ${KEL_BENCH_DIR:-/tmp/kel-bench-addr2line} (kept for later runs; JOBS
# compilations at a time, default 4).  ADDRESSES (default 10000)
# instruction addresses are taken evenly from the program's disassembly.
# kel-addr2line comes from the optimised build without sanitizers,
# ${KEL_BUILD:-build/release} (made with "cmake --preset release" and built
# when the program is missing).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KEL_BUILD:-$here/build/release}
units=${UNITS:-300}
jobs=${JOBS:-4}
count=${ADDRESSES:-10000}
work=${KEL_BENCH_DIR:-/tmp/kel-bench-addr2line}

# shellcheck source=common.sh
source "$here/bench/common.sh"
build_clients kel-addr2line
kel=$build/examples/kel-addr2line/kel-addr2line

# One generated unit: its own namespace, types and instantiations.
unit_source() { # N
  cat <<EOS
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
namespace unit_$1 {
struct Item { std::string name; int weight; std::vector<double> values; };
static std::map<std::string, Item> table;
__attribute__((noinline)) std::string describe(const Item &it) {
  std::ostringstream os;
  os << it.name << ':' << it.weight;
  for (double v : it.values) os << ' ' << v;
  return os.str();
}
__attribute__((noinline)) int fill(int n) {
  for (int i = 0; i < n; ++i) {
    Item it{std::to_string(i * $1), i, {}};
    for (int k = 0; k < i % 7; ++k) it.values.push_back(k * 0.5);
    table.emplace(it.name, it);
  }
  std::set<int> seen;
  std::vector<std::function<int(int)>> fs;
  for (auto &kv : table) {
    seen.insert(kv.second.weight % 13);
    fs.push_back([w = kv.second.weight](int x) { return x + w; });
  }
  int s = 0;
  for (auto &f : fs) s += f(s & 7);
  std::vector<std::string> names;
  for (auto &kv : table) names.push_back(describe(kv.second));
  std::sort(names.begin(), names.end(), std::greater<std::string>());
  return s + static_cast<int>(seen.size()) + static_cast<int>(names.size());
}
}  // namespace unit_$1
int entry_$1(int n) { return unit_$1::fill(n); }
EOS
}

prog=${1:-}
if [[ -z $prog ]]; then
  prog=$work/prog-$units
  if [[ ! -x $prog ]]; then
    mkdir -p "$work/src"
    {
      for ((i = 0; i < units; ++i)); do echo "int entry_$i(int);"; done
      echo "int main(int argc, char **) { int s = 0;"
      for ((i = 0; i < units; ++i)); do echo "  s += entry_$i(argc);"; done
      echo "  return s & 1; }"
    } >"$work/src/main.cpp"
    for ((i = 0; i < units; ++i)); do
      [[ -f $work/src/u$i.o ]] || unit_source "$i" >"$work/src/u$i.cpp"
    done
    echo "building $prog from $units units..." >&2
    for ((i = 0; i < units; ++i)); do
      [[ -f $work/src/u$i.o ]] && continue
      echo "clang++ -c -g -gdwarf-4 -O1 $work/src/u$i.cpp -o $work/src/u$i.o"
    done | xargs -P "$jobs" -I{} sh -c '{}'
    clang++ -c -g -gdwarf-4 -O1 "$work/src/main.cpp" -o "$work/src/main.o"
    objs=()
    for ((i = 0; i < units; ++i)); do objs+=("$work/src/u$i.o"); done
    clang++ -fuse-ld=lld -g "$work/src/main.o" "${objs[@]}" -o "$prog.tmp"
    mv "$prog.tmp" "$prog"
  fi
fi
[[ -r $prog ]] || { echo "addr2line.sh: cannot read $prog" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# COUNT instruction addresses spread evenly over the disassembly.
llvm-objdump -d --no-show-raw-insn "$prog" |
  awk '/^ +[0-9a-f]+:/ { sub(":", "", $1); print "0x" $1 }' >"$tmp/all"
total=$(wc -l <"$tmp/all")
awk -v total="$total" -v n="$count" 'BEGIN { step = total / n; next_at = 0 }
  NR - 1 >= next_at && taken < n { print; taken++; next_at += step }' \
  "$tmp/all" >"$tmp/addresses"

now() { date +%s.%N; }
# measure NAME COMMAND...: one run; the clock around it and the peak
# resident memory from /usr/bin/time.
measure() {
  local name=$1 start end kb
  shift
  start=$(now)
  /usr/bin/time -f '%M' -o "$tmp/peak" "$@" $(cat "$tmp/addresses") \
    >"$tmp/$name.out" 2>/dev/null || true
  end=$(now)
  kb=$(tail -1 "$tmp/peak")
  awk -v s="$start" -v e="$end" -v m="$kb" 'BEGIN { printf "%.3f %d\n", e - s, m }' \
    >"$tmp/$name.result"
  read -r secs kb <"$tmp/$name.result"
  printf '%-16s %8s s %10s KB %9s lines\n' "$name" "$secs" "$kb" \
    "$(wc -l <"$tmp/$name.out")"
}

echo "program: $prog ($(stat -c %s "$prog") bytes, $(wc -l <"$tmp/addresses") addresses)"
cat "$prog" >/dev/null # warm the page cache
measure kel-addr2line "$kel" -f -i -e "$prog"
measure llvm-addr2line llvm-addr2line -f -i -e "$prog"

# The answers agree except where the debugging information names no
# function or line: the line reader then names the symbol and the file
# symbol, where llvm-addr2line prints "??" and "??:0".
awk 'NR == FNR { ref[FNR] = $0; next }
     $0 != ref[FNR] { if (ref[FNR] == "??" || ref[FNR] == "??:0") fallback++; else diff++ }
     END { printf "answers: %s, %d lines from the symbol table where llvm-addr2line has none\n",
                  (diff ? diff " other lines differ" : "identical"), fallback }' \
  "$tmp/llvm-addr2line.out" "$tmp/kel-addr2line.out"

read -r kt km <"$tmp/kel-addr2line.result"
read -r lt lm <"$tmp/llvm-addr2line.result"
awk -v kt="$kt" -v lt="$lt" -v km="$km" -v lm="$lm" 'BEGIN {
  printf "kel-addr2line / llvm-addr2line: time %.2fx, peak memory %.2fx\n",
         (lt > 0 ? kt / lt : 0), (lm > 0 ? km / lm : 0) }'
