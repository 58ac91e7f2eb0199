// The PLT entry of each PLT relocation, read from the PLT contents of
// ld.lld outputs (the addresses and names of llvm-objdump's "<name@plt>"
// labels), and malformed PLTs: sizes that are not whole entries, indices
// out of range, ".plt.bnd" without ".plt", no ".plt", relocation rows of
// size 0.

#include "finish_support.h"

namespace x86_finish_test {
namespace {

const char *const calls_src =
    "extern int f1(int), f2(int), f3(int);\n"
    "int g(void) { return f1(1) + f2(2) + f3(3); }\n";
const char *const ifunc_src =
    "static int impl(void) { return 42; }\n"
    "static void *resolve(void) { return (void *)impl; }\n"
    "int ifn(void) __attribute__((ifunc(\"resolve\")));\n"
    "extern int f1(int);\n"
    "int g(void) { return ifn() + f1(0); }\n";

// The addresses of the PLT relocations of FILE, by "name@plt"; false in
// *OK when the reader gave no array.
struct plt_read {
  bool ok = false;
  kel_error error = kel_error_none;
  std::map<std::string, uint64_t> by_name;
  std::vector<uint64_t> addresses;
};

plt_read read_plt(const std::string &file) {
  plt_read r;
  object_ptr obj = kel_test::open_object(path(file));
  EXPECT_NE(obj, nullptr) << file;
  if (obj == nullptr) return r;
  dynamic_symbols dyn(obj.get());
  kel_section *plt = kel_get_section_by_name(obj.get(), ".plt.bnd");
  if (plt == nullptr) plt = kel_get_section_by_name(obj.get(), ".plt");
  kel_section *relplt = kel_get_section_by_name(obj.get(), ".rela.plt");
  kel_set_error(kel_error_none);
  kel_vma *addr =
      elf_x86_64_get_plt_sym_val(obj.get(), dyn.syms.data(), plt, relplt);
  r.error = kel_get_error();
  if (addr == nullptr) return r;
  r.ok = true;
  const uint64_t n = relplt->size / kel_elf_section_data_of(relplt)->this_hdr.sh_entsize;
  for (uint64_t i = 0; i < n; ++i) {
    r.addresses.push_back(addr[i]);
    if (addr[i] != ~kel_vma{0})
      r.by_name[std::string((*relplt->input_relocs[i].symbol_slot)->name) +
                "@plt"] = addr[i];
  }
  std::free(addr);
  return r;
}

struct output_case {
  const char *name;
  const char *source;
  const char *cflags;
  const char *ldflags;
  size_t symbols;
};

class PltSymbols : public ::testing::TestWithParam<output_case> {};

TEST_P(PltSymbols, AreLlvmObjdumpsLabels) {
  const output_case &c = GetParam();
  const std::string so = std::string(c.name) + ".so";
  kel_test::write_text(std::string(c.name) + ".c", c.source);
  ASSERT_TRUE(run_ok(std::string("clang -O1 -fPIC ") + c.cflags + " -c " + c.name +
                     ".c -o " + c.name + ".o && ld.lld -shared " + c.ldflags +
                     " " + c.name + ".o -o " + so));
  const std::map<std::string, uint64_t> labels = plt_labels(so);
  ASSERT_EQ(labels.size(), c.symbols);
  const plt_read r = read_plt(so);
  ASSERT_TRUE(r.ok) << kel_errmsg(r.error);
  EXPECT_EQ(r.by_name, labels);
}

INSTANTIATE_TEST_SUITE_P(
    LldOutputs, PltSymbols,
    ::testing::Values(output_case{"lazy", calls_src, "", "", 3},
                      output_case{"now", calls_src, "", "-z now", 3},
                      output_case{"ifunc", ifunc_src, "", "", 2},
                      output_case{"x32", calls_src, "-mx32", "-m elf32_x86_64", 3}),
    [](const ::testing::TestParamInfo<output_case> &info) {
      return std::string(info.param.name);
    });

// ---- Malformed PLTs ----

// Section header NAME of the ELF64 file BYTES: its header's offset, or 0.
size_t header_of(const std::vector<uint8_t> &b, const std::string &name) {
  const uint64_t shoff = kel_getl64(&b[0x28]);
  const uint64_t entsize = kel_getl16(&b[0x3a]);
  const uint64_t shnum = kel_getl16(&b[0x3c]);
  const uint64_t strndx = kel_getl16(&b[0x3e]);
  const uint64_t strtab = kel_getl64(&b[shoff + strndx * entsize + 24]);
  for (uint64_t i = 1; i < shnum; ++i) {
    const size_t h = shoff + i * entsize;
    const char *n = reinterpret_cast<const char *>(&b[strtab + kel_getl32(&b[h])]);
    if (name == n) return h;
  }
  return 0;
}

enum class patch { plt_size, push_index, rename_plt, relplt_entsize };

struct malformed_case {
  const char *name;
  bool bnd_room;  // an output with ".plt.bnd"
  patch what;
  uint64_t value;
  // The expected addresses, as offsets from ".plt" (-1: none); empty
  // when no array is given, with bad value.
  std::vector<int64_t> want;
};

class MalformedPlt : public ::testing::TestWithParam<malformed_case> {};

TEST_P(MalformedPlt, FailsCleanly) {
  const malformed_case &c = GetParam();
  kel_test::write_text("m.c", calls_src);
  kel_test::write_text("room.s", ".section .plt.bnd,\"ax\",@progbits\n.space 24\n");
  const std::string base = c.bnd_room ? "m-bnd.so" : "m.so";
  ASSERT_TRUE(run_ok("clang -O1 -fPIC -c m.c -o m.o && "
                     "llvm-mc -filetype=obj -triple x86_64 room.s -o room.o && "
                     "ld.lld -shared m.o -o m.so && "
                     "ld.lld -shared m.o room.o -o m-bnd.so"));
  std::vector<uint8_t> b = kel_test::read_bytes(base);
  ASSERT_GT(b.size(), 0x40u);
  const size_t plt = header_of(b, ".plt");
  const size_t relplt = header_of(b, ".rela.plt");
  ASSERT_NE(plt, 0u);
  ASSERT_NE(relplt, 0u);
  const uint64_t plt_vma = kel_getl64(&b[plt + 16]);
  switch (c.what) {
    case patch::plt_size:
      kel_putl64(c.value, &b[plt + 32]);
      break;
    case patch::push_index:
      // The push of the first entry after PLT0.
      kel_putl32(c.value, &b[kel_getl64(&b[plt + 24]) + 16 + 7]);
      break;
    case patch::rename_plt:
      // ".plt" takes the name "rela.plt": no PLT is left.
      kel_putl32(kel_getl32(&b[relplt]) + 1, &b[plt]);
      break;
    case patch::relplt_entsize:
      // The reader refuses relocation sections of another row size; as
      // data the section still reaches the PLT reader by its name.
      kel_putl32(SHT_PROGBITS, &b[relplt + 4]);
      kel_putl64(c.value, &b[relplt + 56]);
      break;
  }
  const std::string file = std::string("malformed-") + c.name + ".so";
  ASSERT_TRUE(kel_test::write_bytes(file, b));

  const plt_read r = read_plt(file);
  if (c.want.empty()) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kel_error_bad_value);
    return;
  }
  ASSERT_TRUE(r.ok) << kel_errmsg(r.error);
  std::vector<int64_t> got;
  for (uint64_t a : r.addresses)
    got.push_back(a == ~uint64_t{0} ? -1 : static_cast<int64_t>(a - plt_vma));
  EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedPlt,
    ::testing::Values(
        // Two whole entries and part of a third: the part is not read.
        malformed_case{"size_0x38", false, patch::plt_size, 0x38, {16, 32, -1}},
        // More PLT relocations than entries.
        malformed_case{"size_0x30", false, patch::plt_size, 0x30, {16, 32, -1}},
        malformed_case{"size_0x10", false, patch::plt_size, 0x10, {-1, -1, -1}},
        malformed_case{"size_0", false, patch::plt_size, 0, {-1, -1, -1}},
        // An index beyond the relocations: skipped, the next entries
        // still match their relocations.
        malformed_case{"index_7", false, patch::push_index, 7, {-1, 32, 48}},
        malformed_case{"index_high", false, patch::push_index, 0x80000001u,
                       {-1, 32, 48}},
        malformed_case{"no_plt", false, patch::rename_plt, 0, {}},
        malformed_case{"plt_bnd_without_plt", true, patch::rename_plt, 0, {}},
        malformed_case{"entsize_0", false, patch::relplt_entsize, 0, {}},
        malformed_case{"entsize_7", false, patch::relplt_entsize, 7, {}}),
    [](const ::testing::TestParamInfo<malformed_case> &info) {
      return std::string(info.param.name);
    });

// Relocation rows of no known size give no synthetic symbols at all.
TEST(SyntheticSymtab, RowsOfSizeZeroGiveNone) {
  kel_test::write_text("z.c", calls_src);
  ASSERT_TRUE(run_ok("clang -O1 -fPIC -c z.c -o z.o && ld.lld -shared z.o -o z.so"));
  std::vector<uint8_t> b = kel_test::read_bytes("z.so");
  const size_t relplt = header_of(b, ".rela.plt");
  ASSERT_NE(relplt, 0u);
  kel_putl32(SHT_PROGBITS, &b[relplt + 4]);
  kel_putl64(0, &b[relplt + 56]);
  ASSERT_TRUE(kel_test::write_bytes("z0.so", b));
  object_ptr obj = kel_test::open_object(path("z0.so"));
  ASSERT_NE(obj, nullptr);
  dynamic_symbols dyn(obj.get());
  ASSERT_GT(dyn.count, 0);
  kel_symbol *synth = reinterpret_cast<kel_symbol *>(1);
  EXPECT_EQ(obj->target->get_synthetic_symtab(obj.get(), 0, nullptr, dyn.count,
                                               dyn.syms.data(), &synth),
            0);
  EXPECT_EQ(synth, nullptr);
}

}  // namespace
}  // namespace x86_finish_test
