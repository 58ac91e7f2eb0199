// The "name@plt" symbols of i386 outputs: the PLT entry of each ".rel.plt"
// record, read from the PLT contents of ld.lld outputs and checked against
// llvm-objdump's "<name@plt>" labels, and PLTs whose sizes, pushed
// offsets or record sizes do not fit.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../common/fixture-dir.h"
#include "../common/object.h"
#include "../common/param-name.h"
#include "kel.h"
#include "kel/bytes.h"
#include "kel/elf-common.h"
#include "kel/section.h"
#include "x86/elf-i386-link.h"

namespace {

using kel_test::object_ptr;
using kel_test::path;

bool run_ok(const std::string &command) {
  int status = 0;
  const std::string out = kel_test::sh_output(
      "cd '" + kel_test::scratch() + "' && " + command + " 2>&1", &status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return status == 0;
}

// llvm-objdump's "<name@plt>" labels of FILE with their addresses.
std::map<std::string, uint64_t> plt_labels(const std::string &file) {
  std::map<std::string, uint64_t> out;
  for (const std::string &line : kel_test::lines(
           kel_test::sh_output("llvm-objdump -d '" + path(file) + "'"))) {
    const size_t lt = line.find(" <");
    if (lt == std::string::npos || line.size() < 3 ||
        line.compare(line.size() - 2, 2, ">:") != 0)
      continue;
    const std::string name = line.substr(lt + 2, line.size() - lt - 4);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "@plt") == 0)
      out[name] = std::strtoull(line.c_str(), nullptr, 16);
  }
  return out;
}

struct dynamic_symbols {
  std::vector<kel_symbol *> syms;
  long count = -1;
  explicit dynamic_symbols(kel *obj) {
    const long bytes = obj->target->get_dynamic_symtab_upper_bound(obj);
    if (bytes <= 0) return;
    syms.resize(static_cast<size_t>(bytes) / sizeof(kel_symbol *) + 1);
    count = obj->target->canonicalize_dynamic_symtab(obj, syms.data());
  }
};

// The synthetic symbols of FILE by name, with their addresses; -1 in
// *COUNT when the routine failed.
std::map<std::string, uint64_t> synthetic(const std::string &file,
                                          long *count) {
  std::map<std::string, uint64_t> out;
  *count = -1;
  object_ptr obj = kel_test::open_object(path(file));
  EXPECT_NE(obj, nullptr) << file;
  if (obj == nullptr) return out;
  dynamic_symbols dyn(obj.get());
  kel_symbol *syms = nullptr;
  *count = elf_i386_get_synthetic_symtab(obj.get(), 0, nullptr, dyn.count,
                                         dyn.syms.data(), &syms);
  for (long i = 0; i < *count; ++i)
    out[syms[i].name] = syms[i].section->vma + syms[i].value;
  std::free(syms);
  return out;
}

const char *const calls_src =
    "extern int f1(int), f2(int), f3(int);\n"
    "int g(void) { return f1(1) + f2(2) + f3(3); }\n";
const char *const ifunc_src =
    "static int impl(void) { return 42; }\n"
    "static void *resolve(void) { return (void *)impl; }\n"
    "int ifn(void) __attribute__((ifunc(\"resolve\")));\n"
    "extern int f1(int);\n"
    "int g(void) { return ifn() + f1(0); }\n";
const char *const main_src =
    "int g(void);\nint main(void) { return g(); }\n";
const char *const lib_src =
    "int f1(int a) { return a; }\nint f2(int a) { return a; }\n"
    "int f3(int a) { return a; }\n";

struct output_case {
  const char *name;
  const char *source;
  const char *link;  // how the object NAME.o becomes NAME.out
  size_t symbols;
};

class I386PltSymbols : public ::testing::TestWithParam<output_case> {};

TEST_P(I386PltSymbols, AreLlvmObjdumpsLabels) {
  const output_case &c = GetParam();
  const std::string n = c.name;
  ASSERT_FALSE(kel_test::write_text(n + ".c", c.source).empty());
  ASSERT_FALSE(kel_test::write_text("main.c", main_src).empty());
  ASSERT_FALSE(kel_test::write_text("lib.c", lib_src).empty());
  ASSERT_TRUE(run_ok("clang -m32 -O1 -fPIC -c " + n + ".c -o " + n +
                     ".o && clang -m32 -fPIC -shared -fuse-ld=lld lib.c -o "
                     "libf.so && " + c.link));
  const std::map<std::string, uint64_t> labels = plt_labels(n + ".out");
  ASSERT_EQ(labels.size(), c.symbols);
  long count = 0;
  EXPECT_EQ(synthetic(n + ".out", &count), labels);
  EXPECT_EQ(count, static_cast<long>(c.symbols));
}

INSTANTIATE_TEST_SUITE_P(
    LldOutputs, I386PltSymbols,
    ::testing::Values(
        output_case{"lazy", calls_src,
                    "ld.lld -m elf_i386 -shared lazy.o -o lazy.out", 3},
        output_case{"now", calls_src,
                    "ld.lld -m elf_i386 -shared -z now now.o -o now.out", 3},
        output_case{"ifunc", ifunc_src,
                    "ld.lld -m elf_i386 -shared ifunc.o -o ifunc.out", 2},
        output_case{"nopie", calls_src,
                    "clang -m32 -fuse-ld=lld -no-pie main.c nopie.o -L. -lf "
                    "-o nopie.out",
                    4},
        output_case{"pie", calls_src,
                    "clang -m32 -fuse-ld=lld -pie main.c pie.o -L. -lf -o pie.out",
                    5}),
    kel_test::param_name{});

// ---- PLTs that do not fit their records ----

// The header of section NAME in the ELF32 file B, or 0.
size_t header_of(const std::vector<uint8_t> &b, const std::string &name) {
  const uint64_t shoff = kel_getl32(&b[0x20]);
  const uint64_t entsize = kel_getl16(&b[0x2e]);
  const uint64_t shnum = kel_getl16(&b[0x30]);
  const uint64_t strndx = kel_getl16(&b[0x32]);
  const uint64_t strtab = kel_getl32(&b[shoff + strndx * entsize + 16]);
  for (uint64_t i = 1; i < shnum; ++i) {
    const size_t h = shoff + i * entsize;
    const char *n =
        reinterpret_cast<const char *>(&b[strtab + kel_getl32(&b[h])]);
    if (name == n) return h;
  }
  return 0;
}

enum class patch { plt_size, push, rename_plt, first_desc };

struct malformed_case {
  const char *name;
  patch what;
  uint32_t value;
  // The addresses of the three records as offsets from ".plt" (-1: none);
  // empty when no array is given.
  std::vector<int64_t> want;
};

class I386MalformedPlt : public ::testing::TestWithParam<malformed_case> {};

TEST_P(I386MalformedPlt, GivesOnlyWholeEntries) {
  const malformed_case &c = GetParam();
  ASSERT_FALSE(kel_test::write_text("m.c", calls_src).empty());
  ASSERT_TRUE(run_ok("clang -m32 -O1 -fPIC -c m.c -o m.o && "
                     "ld.lld -m elf_i386 -shared m.o -o m.so"));
  std::vector<uint8_t> b = kel_test::read_bytes("m.so");
  ASSERT_GT(b.size(), 0x34u);
  const size_t plt = header_of(b, ".plt");
  const size_t relplt = header_of(b, ".rel.plt");
  ASSERT_NE(plt, 0u);
  ASSERT_NE(relplt, 0u);
  const uint64_t plt_vma = kel_getl32(&b[plt + 12]);
  const uint64_t plt_off = kel_getl32(&b[plt + 16]);
  switch (c.what) {
    case patch::plt_size:
      kel_putl32(c.value, &b[plt + 20]);
      break;
    case patch::push:
      // The push of the first entry after PLT0.
      kel_putl32(c.value, &b[plt_off + 16 + 7]);
      break;
    case patch::rename_plt:
      // ".plt" takes the name "rel.plt": no PLT is left.
      kel_putl32(kel_getl32(&b[relplt]) + 1, &b[plt]);
      break;
    case patch::first_desc: {
      // The first record becomes a descriptor, which has no PLT entry: the
      // two entries left push the other two records.
      const size_t rec = kel_getl32(&b[relplt + 16]);
      b[rec + 4] = R_386_TLS_DESC;
      kel_putl32(8, &b[plt_off + 16 + 7]);
      kel_putl32(16, &b[plt_off + 32 + 7]);
      kel_putl32(48, &b[plt + 20]);
      break;
    }
  }
  const std::string file = std::string("m-") + c.name + ".so";
  ASSERT_TRUE(kel_test::write_bytes(file, b));

  object_ptr obj = kel_test::open_object(path(file));
  ASSERT_NE(obj, nullptr);
  dynamic_symbols dyn(obj.get());
  kel_section *p = kel_get_section_by_name(obj.get(), ".plt");
  kel_section *r = kel_get_section_by_name(obj.get(), ".rel.plt");
  kel_set_error(kel_error_none);
  kel_vma *addr = elf_i386_get_plt_sym_val(obj.get(), dyn.syms.data(), p, r);
  if (c.want.empty()) {
    EXPECT_EQ(addr, nullptr);
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  } else {
    ASSERT_NE(addr, nullptr) << kel_errmsg(kel_get_error());
    std::vector<int64_t> got;
    for (size_t i = 0; i < c.want.size(); ++i)
      got.push_back(addr[i] == ~kel_vma{0}
                        ? -1
                        : static_cast<int64_t>(addr[i] - plt_vma));
    EXPECT_EQ(got, c.want);
  }
  std::free(addr);
  // The symbols follow the addresses: none where there is no entry.
  kel_symbol *syms = nullptr;
  const long n = elf_i386_get_synthetic_symtab(obj.get(), 0, nullptr,
                                               dyn.count, dyn.syms.data(),
                                               &syms);
  long want_n = 0;
  for (int64_t a : c.want) want_n += a != -1;
  EXPECT_EQ(n, want_n);
  std::free(syms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, I386MalformedPlt,
    ::testing::Values(
        // Two whole entries and part of a third: the part is not read.
        malformed_case{"size_0x38", patch::plt_size, 0x38, {16, 32, -1}},
        malformed_case{"size_0x10", patch::plt_size, 0x10, {-1, -1, -1}},
        malformed_case{"size_0", patch::plt_size, 0, {-1, -1, -1}},
        // A pushed offset beyond the records, or not at a record: the
        // entry names none.
        malformed_case{"push_beyond", patch::push, 7 * 8, {-1, 32, 48}},
        malformed_case{"push_high", patch::push, 0x80000008u, {-1, 32, 48}},
        malformed_case{"first_is_descriptor", patch::first_desc, 0,
                       {-1, 16, 32}},
        malformed_case{"no_plt", patch::rename_plt, 0, {}}),
    kel_test::param_name{});

// Records of size 0 cannot be counted: no entry and no symbol.
TEST(I386SyntheticSymtab, RecordsOfSizeZeroGiveNone) {
  ASSERT_FALSE(kel_test::write_text("z.c", calls_src).empty());
  ASSERT_TRUE(run_ok("clang -m32 -O1 -fPIC -c z.c -o z.o && "
                     "ld.lld -m elf_i386 -shared z.o -o z.so"));
  std::vector<uint8_t> b = kel_test::read_bytes("z.so");
  const size_t relplt = header_of(b, ".rel.plt");
  ASSERT_NE(relplt, 0u);
  kel_putl32(SHT_PROGBITS, &b[relplt + 4]);
  kel_putl32(0, &b[relplt + 36]);
  ASSERT_TRUE(kel_test::write_bytes("z0.so", b));
  object_ptr obj = kel_test::open_object(path("z0.so"));
  ASSERT_NE(obj, nullptr);
  dynamic_symbols dyn(obj.get());
  ASSERT_GT(dyn.count, 0);
  kel_section *p = kel_get_section_by_name(obj.get(), ".plt");
  kel_section *r = kel_get_section_by_name(obj.get(), ".rel.plt");
  kel_vma *addr = elf_i386_get_plt_sym_val(obj.get(), dyn.syms.data(), p, r);
  // Either no array, or one that names no entry: nothing is read.
  std::free(addr);
  kel_symbol *synth = reinterpret_cast<kel_symbol *>(1);
  EXPECT_EQ(elf_i386_get_synthetic_symtab(obj.get(), 0, nullptr, dyn.count,
                                          dyn.syms.data(), &synth),
            0);
  EXPECT_EQ(synth, nullptr);
}

}  // namespace
