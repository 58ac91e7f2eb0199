// Hostile counts and failed reads: sizes taken from headers are checked
// against the file before they size anything, and a failed read leaves no
// stale answer behind.

#include <algorithm>
#include <cstring>

#include "support.h"
#include "tests/common/memory-input.h"

using namespace elfsym;

namespace {

std::string small_object() {
  write_file("small.c",
             "int a = 1; static int b = 2; int f(void) { return a + b; }\n"
             "int g(void) { return f() * 2; }\n");
  return build("small.o", "clang -O1 -c small.c -o small.o");
}

TEST(ElfHardening, SymbolTableLargerThanFile) {
  const std::string obj_path = small_object();
  ASSERT_FALSE(obj_path.empty());
  object_ptr obj = open_object(obj_path);
  ASSERT_NE(obj, nullptr);
  kel_elf_object_data *t = kel_elf_tdata(obj.get());
  const uint64_t size = t->symtab_header.sh_size;
  t->symtab_header.sh_size = uint64_t{24} << 36;
  kel_set_error(kel_error_none);
  EXPECT_EQ(obj->target->get_symtab_upper_bound(obj.get()), -1);
  EXPECT_EQ(kel_get_error(), kel_error_file_truncated);
  kel_symbol *none[1];
  EXPECT_EQ(obj->target->canonicalize_symtab(obj.get(), none), -1);
  EXPECT_EQ(kel_get_error(), kel_error_file_truncated);
  t->symtab_header.sh_size = size;
  symbol_table ok = read_symbols(obj.get(), false);
  EXPECT_GT(ok.count, 0);
}

TEST(ElfHardening, SymbolCacheForgetsFailedReads) {
  const std::string obj_path = small_object();
  ASSERT_FALSE(obj_path.empty());
  object_ptr obj = open_object(obj_path);
  ASSERT_NE(obj, nullptr);
  kel_elf_object_data *t = kel_elf_tdata(obj.get());
  const uint64_t nsyms = t->symtab_header.sh_size / 24;
  ASSERT_GE(nsyms, 3u);

  kel_elf_sym_cache cache{};
  elf_sym *one = kel_sym_from_r_symndx(&cache, obj.get(), 1);
  ASSERT_NE(one, nullptr);
  const elf_sym first = *one;

  // Index 33 shares the slot of index 1; its read fails.
  EXPECT_EQ(kel_sym_from_r_symndx(&cache, obj.get(), 33), nullptr);
  // Index 2 reads, then index 1 again answers with its own symbol.
  const uint64_t offset = t->symtab_header.sh_offset;
  ASSERT_NE(kel_sym_from_r_symndx(&cache, obj.get(), 2), nullptr);
  t->symtab_header.sh_offset = uint64_t{1} << 40;
  // With the table unreadable, index 1 cannot be answered from a slot that
  // the failed read of index 33 took over.
  EXPECT_EQ(kel_sym_from_r_symndx(&cache, obj.get(), 33), nullptr);
  EXPECT_EQ(kel_sym_from_r_symndx(&cache, obj.get(), 1), nullptr);
  t->symtab_header.sh_offset = offset;
  elf_sym *again = kel_sym_from_r_symndx(&cache, obj.get(), 1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->st_name, first.st_name);
  EXPECT_EQ(again->st_value, first.st_value);

  // Another object takes over the whole cache.
  object_ptr other = open_object(obj_path);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(kel_sym_from_r_symndx(&cache, other.get(), 2), nullptr);
  EXPECT_EQ(cache.owner, other.get());
  for (unsigned i = 0; i < KEL_ELF_SYM_CACHE_SIZE; ++i)
    if (i != 2) EXPECT_EQ(cache.indices[i], ~uint64_t{0});
}

TEST(ElfHardening, RelocationTableLargerThanFile) {
  const std::string obj_path = small_object();
  ASSERT_FALSE(obj_path.empty());
  object_ptr obj = open_object(obj_path);
  ASSERT_NE(obj, nullptr);
  symbol_table syms = read_symbols(obj.get(), false);
  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  ASSERT_NE(text, nullptr);
  elf_shdr *h = kel_elf_section_data_of(text)->rela.header_ptr;
  ASSERT_NE(h, nullptr);
  h->sh_offset = uint64_t{1} << 40;
  text->reloc_file_offset = static_cast<kel_file_ptr>(h->sh_offset);
  std::vector<kel_reloc_entry *> relocs(text->reloc_count + 1);
  kel_set_error(kel_error_none);
  EXPECT_EQ(obj->target->canonicalize_reloc(obj.get(), text, relocs.data(),
                                             syms.data()),
            -1);
  EXPECT_EQ(kel_get_error(), kel_error_file_truncated);
}

TEST(ElfHardening, SmallQueries) {
  const std::string obj_path = small_object();
  ASSERT_FALSE(obj_path.empty());
  object_ptr obj = open_object(obj_path);
  ASSERT_NE(obj, nullptr);
  symbol_table syms = read_symbols(obj.get(), false);
  ASSERT_GT(syms.count, 0);
  // The line-number slot answers instead of ending the process.
  EXPECT_EQ(obj->target->get_lineno(obj.get(), syms.ptrs[0]), nullptr);
  EXPECT_EQ(_kel_elf_get_lineno(obj.get(), syms.ptrs[0]), nullptr);

  // Program headers: none in a relocatable object.
  EXPECT_EQ(kel_get_elf_phdr_upper_bound(obj.get()), 0);

  // Section index of a symbol and function types.
  kel_elf_symbol s{};
  s.esym.st_shndx = 5;
  EXPECT_EQ(_kel_elf_symbol_section_index(obj.get(), &s), SHN_ABS);
  s.esym.st_shndx = SHN_X86_64_LCOMMON;
  EXPECT_EQ(_kel_elf_symbol_section_index(obj.get(), &s), SHN_X86_64_LCOMMON);
  EXPECT_TRUE(_kel_elf_is_function_type(STT_FUNC));
  EXPECT_TRUE(_kel_elf_is_function_type(STT_GNU_IFUNC));
  EXPECT_FALSE(_kel_elf_is_function_type(STT_OBJECT));

  // A function symbol of size 0 in the asked section answers 1; data 0.
  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  kel_elf_symbol f{};
  f.symbol.section = text;
  f.symbol.flags = KEL_SYM_FUNCTION | KEL_SYM_GLOBAL;
  f.symbol.value = 0x10;
  kel_vma off = 0;
  EXPECT_EQ(_kel_elf_maybe_function_sym(&f.symbol, text, &off), 1u);
  EXPECT_EQ(off, 0x10u);
  f.symbol.flags = KEL_SYM_OBJECT;
  EXPECT_EQ(_kel_elf_maybe_function_sym(&f.symbol, text, &off), 0u);
}

}  // namespace

namespace {

// Reads everything this area reads from OBJ; the results do not matter,
// only that nothing faults.
void read_everything(kel *obj) {
  symbol_table st = read_symbols(obj, false);
  symbol_table dyn = read_symbols(obj, true);
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
    const long bound = obj->target->get_reloc_upper_bound(obj, sec);
    if (bound <= 0 || bound > (1 << 24)) continue;
    std::vector<kel_reloc_entry *> relocs(bound / sizeof(kel_reloc_entry *) + 1);
    obj->target->canonicalize_reloc(obj, sec, relocs.data(),
                                     st.count >= 0 ? st.data() : nullptr);
  }
  const long dbound = obj->target->get_dynamic_reloc_upper_bound(obj);
  if (dbound > 0 && dbound < (1 << 24)) {
    std::vector<kel_reloc_entry *> relocs(dbound / sizeof(kel_reloc_entry *) + 1);
    obj->target->canonicalize_dynamic_reloc(obj, relocs.data(),
                                             dyn.count >= 0 ? dyn.data() : nullptr);
  }
  (void)_kel_elf_slurp_version_tables(obj, false);
  for (long i = 0; i < dyn.count; ++i) {
    bool hidden = false;
    (void)obj->target->get_symbol_version_string(obj, dyn.ptrs[i], &hidden);
  }
  kel_section *text = kel_get_section_by_name(obj, ".text");
  if (text != nullptr && st.count > 0) {
    const char *file = nullptr, *func = nullptr;
    unsigned line = 0;
    obj->target->find_nearest_line(obj, st.data(), text, 8, &file, &func,
                                    &line, nullptr);
  }
}

void quiet(const char *, ...) {}

// Corrupted copies of a small shared object with versions and of a
// relocatable object: every reader refuses or answers, none faults.
TEST(ElfHardening, CorruptedFilesDoNotFault) {
  write_file("c.c",
             "extern int puts(const char *);\nint data = 1;\n"
             "int f(void) { return puts(\"x\") + data; }\n");
  write_file("c.map", "V1 { global: f; local: *; };\nV2 { global: data; } V1;\n");
  const std::string so = build(
      "c.so", "clang -fPIC -O1 -c c.c -o c.o && ld.lld -shared --version-script=c.map "
              "c.o /lib/x86_64-linux-gnu/libc.so.6 -o c.so");
  ASSERT_FALSE(so.empty());
  const std::string obj_path = scratch() + "/c.o";
  kel_error_handler_type old = kel_set_error_handler(quiet);
  for (const std::string &path : {so, obj_path}) {
    std::string bytes;
    {
      FILE *f = fopen(path.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      fclose(f);
    }
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    auto next = [&seed] {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return seed;
    };
    int opened = 0;
    for (int round = 0; round < 300; ++round) {
      std::string copy = bytes;
      const int flips = 1 + static_cast<int>(next() % 8);
      for (int k = 0; k < flips; ++k) {
        const size_t at = next() % copy.size();
        copy[at] = static_cast<char>(next() & 0xff);
      }
      const std::string bad = write_file("corrupt.bin", copy);
      object_ptr obj = open_object(bad);
      if (obj != nullptr) {
        ++opened;
        read_everything(obj.get());
      }
    }
    // Most copies are still recognised, so the readers do run.
    EXPECT_GT(opened, 100);
  }
  kel_set_error_handler(old);
}

}  // namespace

namespace {

// Over a stream whose size cannot be found out, a table that claims more
// bytes than exist is refused before it sizes anything.
TEST(ElfHardening, UnknownFileSize) {
  const std::string obj_path = small_object();
  ASSERT_FALSE(obj_path.empty());
  std::string bytes;
  {
    FILE *f = fopen(obj_path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
  }
  kel_test::memory_input stream{reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()};
  kel *raw = kel_test::open_memory(&stream, false, "stream.o");
  ASSERT_NE(raw, nullptr);
  object_ptr obj(raw);
  ASSERT_TRUE(kel_check_format(raw, kel_format_object));
  EXPECT_EQ(kel_get_size(raw), 0u);
  symbol_table good = read_symbols(raw, false);
  EXPECT_GT(good.count, 0);

  kel_elf_object_data *t = kel_elf_tdata(raw);
  t->symtab_header.sh_size = uint64_t{24} << 36;
  kel_set_error(kel_error_none);
  EXPECT_EQ(raw->target->get_symtab_upper_bound(raw), -1);
  EXPECT_EQ(kel_get_error(), kel_error_file_truncated);
}

}  // namespace
