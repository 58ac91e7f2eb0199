#!/usr/bin/env python3
"""Writes a C++ program of UNITS translation units of FUNCS functions each
into DIR: classes with virtual functions, templates instantiated in many
units (inline and COMDAT), strings, vectors, exceptions, thread-local and
static data, and calls from each unit into the next.  main.cpp calls every
unit and prints a checksum.

    gen-cxx-program.py DIR [UNITS] [FUNCS]
"""
import os
import sys

out = sys.argv[1]
units = int(sys.argv[2]) if len(sys.argv) > 2 else 400
funcs = int(sys.argv[3]) if len(sys.argv) > 3 else 60
os.makedirs(out, exist_ok=True)

with open(os.path.join(out, "common.h"), "w") as f:
    f.write("""#pragma once
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct Shape {
  virtual ~Shape() = default;
  virtual long area() const = 0;
  virtual std::string name() const { return "shape"; }
};

template <typename T> struct Box : Shape {
  T w, h;
  Box(T a, T b) : w(a), h(b) {}
  long area() const override { return static_cast<long>(w * h); }
  std::string name() const override { return "box" + std::to_string(sizeof(T)); }
};

template <typename T> inline T accumulate_all(const std::vector<T> &v) {
  T s{};
  for (const T &x : v) s += x;
  return s;
}

inline std::string label(int n) { return "label-" + std::to_string(n); }

struct unit_error : std::runtime_error {
  int code;
  explicit unit_error(int c) : std::runtime_error("unit"), code(c) {}
};
""")

for u in range(units):
    nxt = (u + 1) % units
    lines = ['#include "common.h"', "", "namespace u%d {" % u]
    lines.append("static thread_local int calls_%d;" % u)
    lines.append("static const char *const names_%d[] = {\"a%d\", \"b%d\", \"c%d\"};" % (u, u, u, u))
    lines.append("std::map<int, std::string> table_%d;" % u)
    for k in range(funcs):
        kind = k % 6
        name = "f%d_%d" % (u, k)
        if kind == 0:
            lines.append("long %s(long x) { ++calls_%d; std::vector<long> v{x, x + %d, x * 3}; return accumulate_all(v); }" % (name, u, k))
        elif kind == 1:
            lines.append("long %s(long x) { Box<int> b(static_cast<int>(x & 63), %d); const Shape &s = b; return s.area() + static_cast<long>(s.name().size()); }" % (name, k + 1))
        elif kind == 2:
            lines.append("long %s(long x) { std::string s = label(static_cast<int>(x)) + names_%d[x %% 3]; return static_cast<long>(s.size()) + x; }" % (name, u))
        elif kind == 3:
            lines.append("long %s(long x) { try { if ((x & 7) == %d) throw unit_error(static_cast<int>(x)); return x + 1; } catch (const unit_error &e) { return e.code; } }" % (name, k % 8))
        elif kind == 4:
            lines.append("long %s(long x) { auto p = std::make_unique<Box<double>>(1.5, static_cast<double>(x & 15)); table_%d[static_cast<int>(x & 3)] = p->name(); return p->area() + static_cast<long>(table_%d.size()); }" % (name, u, u))
        else:
            lines.append("long %s(long x) { long s = x; for (int i = 0; i < %d; ++i) s = s * 31 + i; return s & 0xffff; }" % (name, k + 2))
    lines.append("}  // namespace u%d" % u)
    lines.append("")
    lines.append("namespace u%d { long entry(long x); }" % nxt)
    lines.append("namespace u%d {" % u)
    lines.append("long entry(long x) {")
    lines.append("  long s = x;")
    for k in range(funcs):
        lines.append("  s += f%d_%d(s & 1023);" % (u, k))
    lines.append("  return s & 0xffffff;")
    lines.append("}")
    lines.append("}  // namespace u%d" % u)
    with open(os.path.join(out, "u%d.cpp" % u), "w") as f:
        f.write("\n".join(lines) + "\n")

with open(os.path.join(out, "main.cpp"), "w") as f:
    f.write('#include <cstdio>\n#include "common.h"\n')
    for u in range(units):
        f.write("namespace u%d { long entry(long x); }\n" % u)
    f.write("int main() {\n  long s = 0;\n")
    for u in range(units):
        f.write("  s = (s + u%d::entry(s & 255)) & 0xffffff;\n" % u)
    f.write('  std::printf("checksum %ld\\n", s);\n  return 0;\n}\n')
