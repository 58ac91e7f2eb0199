#!/usr/bin/env python3
"""Writes a freestanding Windows console program in C of UNITS units of
FUNCS functions each into DIR: every unit has string constants, a table of
function pointers, a table of data pointers, and functions calling each
other and the next unit's first function.  main.c calls every unit,
sums the results and writes the sum through kernel32 (GetStdHandle,
WriteFile, ExitProcess); there is no C runtime, so the entry point is
mainCRTStartup.  kernel32.def lists the three imports.

    gen-pe-program.py DIR [UNITS] [FUNCS]
"""
import os
import sys

out = sys.argv[1]
units = int(sys.argv[2]) if len(sys.argv) > 2 else 400
funcs = int(sys.argv[3]) if len(sys.argv) > 3 else 60
os.makedirs(out, exist_ok=True)

with open(os.path.join(out, "common.h"), "w") as f:
    f.write("""#pragma once
typedef unsigned long long u64;
typedef int (*fn_t)(int);
struct entry { const char *name; fn_t fn; const int *weight; };
""")
    for u in range(units):
        f.write("int unit%d_f0(int);\nint unit%d_run(int);\n" % (u, u))

for u in range(units):
    nxt = (u + 1) % units
    lines = ['#include "common.h"', ""]
    lines.append("static const int weights_%d[%d] = {%s};" % (
        u, funcs, ", ".join(str((u * 7 + k * 13) % 97) for k in range(funcs))))
    lines.append("static int counter_%d;" % u)
    lines.append("static const char *const notes_%d[%d] = {%s};" % (
        u, funcs, ", ".join('"note %d of unit %d"' % (k, u) for k in range(funcs))))
    lines.append("int shared_%d[16];" % u)
    for k in range(funcs):
        lines.append("static int f%d(int x);" % k if k else "int unit%d_f0(int x);" % u)
    for k in range(funcs):
        name = "unit%d_f0" % u if k == 0 else "f%d" % k
        static = "" if k == 0 else "static "
        callee = "unit%d_f0" % u if (k + 1) % funcs == 0 else "f%d" % ((k + 1) % funcs)
        body = []
        body.append("  static const char text[] = \"unit %d function %d: %s\";" % (
            u, k, "abcdefghij"[: 1 + (k % 10)]))
        body.append("  static const char *const words[] = {\"%s\", \"w%d_%d\"};" % (
            "abcdefgh"[: 1 + (k % 8)], u, k))
        body.append("  int r = x ^ %d ^ words[x & 1][0];" % (u * 31 + k))
        body.append("  for (int i = 0; i < (x & 3); ++i) r += text[i + %d];" % (k % 5))
        if k % 4 == 1:
            body.append("  if (x > 0) r += %s(x - 1 - (x & 1));" % callee)
        if k % 6 == 2:
            body.append("  counter_%d += r; shared_%d[x & 15] ^= r;" % (u, u))
        if k % 10 == 3:
            body.append("  if (x > 2) r += unit%d_f0(x / 3);" % nxt)
        body.append("  switch ((x + %d) & 7) {" % k)
        for c in range(3):
            body.append("  case %d: r = r * %d + notes_%d[%d][%d]; break;" % (
                c, 3 + c + k % 5, u, (k + c) % funcs, c % 4))
        body.append("  default: r -= %d;\n  }" % (k * 17 + u))
        body.append("  return r + weights_%d[%d];" % (u, k))
        lines.append("%sint %s(int x) {\n%s\n}" % (static, name, "\n".join(body)))
    lines.append("static const struct entry table_%d[] = {" % u)
    for k in range(funcs):
        name = "unit%d_f0" % u if k == 0 else "f%d" % k
        lines.append("  {\"u%d_%d\", %s, &weights_%d[%d]}," % (u, k, name, u, k))
    lines.append("};")
    lines.append("int unit%d_run(int x) {\n"
                 "  int r = 0;\n"
                 "  for (int k = 0; k < %d; ++k)\n"
                 "    r += table_%d[k].fn(x + k) + *table_%d[k].weight + table_%d[k].name[1];\n"
                 "  return r + counter_%d + shared_%d[3];\n"
                 "}" % (u, funcs, u, u, u, u, u))
    with open(os.path.join(out, "unit%d.c" % u), "w") as f:
        f.write("\n".join(lines) + "\n")

with open(os.path.join(out, "main.c"), "w") as f:
    f.write('#include "common.h"\n')
    f.write("""__declspec(dllimport) void *__stdcall GetStdHandle(unsigned);
__declspec(dllimport) int __stdcall WriteFile(void *, const void *, unsigned, unsigned *, void *);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
static fn_t runs[] = {
""")
    for u in range(units):
        f.write("  unit%d_run,\n" % u)
    f.write("""};
void mainCRTStartup(void) {
  u64 sum = 0;
  for (unsigned i = 0; i < sizeof runs / sizeof runs[0]; ++i)
    sum = sum * 31 + (unsigned)runs[i]((int)(i % 7));
  char buf[32];
  int n = 0;
  buf[n++] = '\\n';
  do {
    buf[n++] = (char)('0' + sum % 10);
    sum /= 10;
  } while (sum != 0);
  char text[32];
  for (int i = 0; i < n; ++i) text[i] = buf[n - 1 - i];
  unsigned written;
  WriteFile(GetStdHandle((unsigned)-11), text, (unsigned)n, &written, 0);
  ExitProcess(0);
}
""")

with open(os.path.join(out, "kernel32.def"), "w") as f:
    f.write("LIBRARY kernel32.dll\nEXPORTS\n  GetStdHandle\n  WriteFile\n  ExitProcess\n")
