// The ELF final link: a relocatable link of clang objects checked with
// llvm-readelf and linked on by ld.lld into a program that runs; the sort
// of emitted relocations; the refused relocations (bad symbol index, place
// beyond the section) and the dynamic-relocation append past its section.
#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../common/reports.h"
#include "elf-link/final-link.h"
#include "x86/elf-x86-64-link.h"
#include "support.h"

using namespace elf_link_test;

namespace {

const char *const main_src = R"(
#include <stdio.h>
static int counter = 3;
static const char *const names[] = {"alpha", "beta", "gamma"};
extern int twice(int);
extern const char *pick(int);
int shared_value = 40;
static int bump(int x) { return x + counter++; }
int main(void) {
  for (int i = 0; i < 3; ++i)
    printf("%s %d %s\n", names[i], bump(twice(i)), pick(i));
  printf("%d\n", shared_value + counter);
  return 0;
}
)";

const char *const helper_src = R"(
extern int shared_value;
static const char *const words[] = {"one", "two", "three"};
static int scale = 2;
int twice(int x) { return x * scale + shared_value; }
const char *pick(int i) { return words[i % 3]; }
)";

// The x86-64 record without the hooks that need the x86-64 link table:
// these tests link with the generic ELF table.
void generic_link_hooks(kel_elf_backend_data &b) {
  b.check_relocs = nullptr;
  b.adjust_dynamic_symbol = nullptr;
  b.always_size_sections = nullptr;
  b.size_dynamic_sections = nullptr;
  b.finish_dynamic_symbol = nullptr;
  b.finish_dynamic_sections = nullptr;
  b.output_arch_local_syms = nullptr;
  b.output_extra_symbols = nullptr;
  b.link_output_symbol_hook = nullptr;
  b.write_section = nullptr;
  b.fixup_symbol = nullptr;
}

// A back end with nothing to apply in a relocatable link.
int relocate_nothing(kel *, kel_link_info *, kel *, kel_section *, uint8_t *,
                     elf_rela *, elf_sym *, kel_section **) {
  return 1;
}

struct relocatable_link {
  elf_link link{"elf64-x86-64", KEL_LINK_OUTPUT_RELOCATABLE, "linked.o"};
  kel_target target{};
  kel_elf_backend_data backend{};

  relocatable_link() {
    kel *out = link.out.get();
    target = *out->target;
    backend = *kel_elf_get_backend_data(out);
    generic_link_hooks(backend);
    backend.relocate_section = relocate_nothing;
    target.backend_data = &backend;
    out->target = &target;
  }

  // One output section per input section name, in the order the names
  // first appear; every input section is placed at its alignment.
  bool place() {
    kel *out = link.out.get();
    for (kel *in = link.info.inputs; in != nullptr; in = in->link.next_input)
      if (in->architecture != nullptr) {
        out->target->set_arch_mach(out, in->architecture->arch,
                                   in->architecture->mach);
        break;
      }
    for (kel *in = link.info.inputs; in != nullptr; in = in->link.next_input)
      for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
        if ((s->flags & KEL_SEC_GROUP) != 0) continue;
        kel_section *o = kel_get_section_by_name(out, s->name);
        if (o == nullptr) {
          o = kel_make_section_with_flags(
              out, s->name,
              s->flags & (KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_READONLY |
                          KEL_SEC_CODE | KEL_SEC_DATA | KEL_SEC_HAS_CONTENTS |
                          KEL_SEC_MERGE | KEL_SEC_STRINGS |
                          KEL_SEC_DEBUGGING | KEL_SEC_THREAD_LOCAL));
          if (o == nullptr) return false;
          o->entity_size = s->entity_size;
          kel_elf_section_data_of(o)->this_hdr.sh_type =
              kel_elf_section_data_of(s)->this_hdr.sh_type;
        }
        if (s->alignment_power > o->alignment_power)
          o->alignment_power = s->alignment_power;
        const uint64_t a = uint64_t{1} << s->alignment_power;
        const uint64_t off = (o->size + a - 1) & ~(a - 1);
        s->output_section = o;
        s->output_offset = off;
        kel_link_order *lo = kel_new_link_order(out, o);
        if (lo == nullptr) return false;
        lo->type = kel_link_order_indirect;
        lo->offset = off;
        lo->size = s->size;
        lo->u.indirect.section = s;
        o->size = off + s->size;
      }
    return true;
  }
};

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Name, type, binding and size of every symbol other than section and
// file symbols, sorted.
std::vector<std::string> named_symbols(const std::string &file) {
  std::vector<std::string> out;
  for (const std::string &l : lines(run_output("llvm-readelf -sW " + file))) {
    std::istringstream f(l);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name))
      continue;
    if (num.back() != ':' || type == "SECTION" || type == "FILE") continue;
    out.push_back(name + " " + type + " " + bind + " " + size);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class RelocatableLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(kel_test::write_text("main.c", main_src).empty());
    ASSERT_FALSE(kel_test::write_text("helper.c", helper_src).empty());
    for (const char *n : {"main", "helper"})
      run_ok(std::string("clang -c -O1 -fno-addrsig -fno-pic ") + n + ".c -o " +
             n + ".o");
    run_ok("clang -fuse-ld=lld -no-pie main.o helper.o -o ref && ./ref > "
           "ref.txt");
    run_ok("ld.lld -r main.o helper.o -o lld-r.o");
  }
};

TEST_F(RelocatableLink, ObjectLinksOnAndRunsLikeTheInputs) {
  {
    relocatable_link r;
    ASSERT_NE(r.link.htab, nullptr);
    for (const char *n : {"main.o", "helper.o"}) {
      kel *in = r.link.add_input(n);
      ASSERT_NE(in, nullptr) << n;
      ASSERT_TRUE(kel_elf_link_add_symbols(in, &r.link.info)) << n;
    }
    ASSERT_TRUE(r.place());
    ASSERT_TRUE(kel_elf_final_link(r.link.out.get(), &r.link.info))
        << kel_errmsg(kel_get_error());
    ASSERT_TRUE(kel_close(r.link.out.release()));
  }
  // Linked on, the object runs like the two inputs.
  run_ok("clang -fuse-ld=lld -no-pie linked.o -o prog && ./prog > prog.txt");
  EXPECT_EQ(run_output("cat prog.txt"), run_output("cat ref.txt"));
  EXPECT_EQ(run_output("eu-elflint --quiet linked.o"), "");

  // Section symbols have value 0; each input's locals follow a file
  // symbol of their own.
  const std::vector<std::string> syms =
      lines(run_output("llvm-readelf -sW linked.o"));
  int files = 0;
  bool local_before_file = false;
  bool in_locals = true;
  for (const std::string &l : syms) {
    std::istringstream f(l);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx)) continue;
    if (num.empty() || num.back() != ':') continue;
    f >> name;
    if (type == "SECTION") EXPECT_EQ(std::stoull(value, nullptr, 16), 0u) << l;
    if (type == "FILE") ++files;
    if (bind == "GLOBAL") in_locals = false;
    if (in_locals && bind == "LOCAL" && type != "SECTION" && type != "FILE" &&
        num != "0:" && files == 0)
      local_before_file = true;
  }
  EXPECT_EQ(files, 2);
  EXPECT_FALSE(local_before_file);
  // The same symbols as ld.lld's relocatable link of the inputs.
  EXPECT_EQ(named_symbols("linked.o"), named_symbols("lld-r.o"));

  // Relocations of every section come sorted by offset.
  const std::vector<std::string> relocs =
      lines(run_output("llvm-readelf -rW linked.o"));
  uint64_t last = 0;
  int sections = 0, records = 0;
  for (const std::string &l : relocs) {
    if (l.rfind("Relocation section", 0) == 0) {
      ++sections;
      last = 0;
      continue;
    }
    std::istringstream f(l);
    std::string offset, info;
    if (!(f >> offset >> info) || offset.size() != 16) continue;
    const uint64_t v = std::stoull(offset, nullptr, 16);
    EXPECT_GE(v, last) << l;
    last = v;
    ++records;
  }
  EXPECT_GE(sections, 2);
  EXPECT_GT(records, 6);
}

// The same link through the x86-64 back end and its own link table.
TEST_F(RelocatableLink, ThroughTheX8664BackEnd) {
  {
    relocatable_link r;
    kel *out = r.link.out.get();
    out->target = kel_find_target("elf64-x86-64", nullptr);
    r.link.info.link_hash->destroy(out);
    r.link.info.link_hash = elf_x86_64_link_hash_table_create(out);
    ASSERT_NE(r.link.info.link_hash, nullptr);
    for (const char *n : {"main.o", "helper.o"}) {
      kel *in = r.link.add_input(n);
      ASSERT_NE(in, nullptr) << n;
      ASSERT_TRUE(kel_elf_link_add_symbols(in, &r.link.info)) << n;
    }
    ASSERT_TRUE(r.place());
    ASSERT_TRUE(kel_elf_final_link(out, &r.link.info))
        << kel_errmsg(kel_get_error());
    ASSERT_TRUE(kel_close(r.link.out.release()));
  }
  run_ok("mv linked.o x86-linked.o && clang -fuse-ld=lld -no-pie x86-linked.o "
         "-o prog86 && ./prog86 > prog86.txt");
  EXPECT_EQ(run_output("cat prog86.txt"), run_output("cat ref.txt"));
  EXPECT_EQ(named_symbols("x86-linked.o"), named_symbols("lld-r.o"));
}

TEST_F(RelocatableLink, RepeatedLinkIsByteIdentical) {
  for (const char *name : {"again1.o", "again2.o"}) {
    relocatable_link r;
    r.link.out.reset(kel_openw(path(name).c_str(), "elf64-x86-64"));
    ASSERT_TRUE(kel_set_format(r.link.out.get(), kel_format_object));
    r.link.info.output = r.link.out.get();
    r.link.info.link_hash = _kel_elf_link_hash_table_create(r.link.out.get());
    r.target = *r.link.out->target;
    r.backend = *kel_elf_get_backend_data(r.link.out.get());
    generic_link_hooks(r.backend);
    r.backend.relocate_section = relocate_nothing;
    r.target.backend_data = &r.backend;
    r.link.out->target = &r.target;
    for (const char *n : {"main.o", "helper.o"})
      ASSERT_TRUE(kel_elf_link_add_symbols(r.link.add_input(n), &r.link.info));
    ASSERT_TRUE(r.place());
    ASSERT_TRUE(kel_elf_final_link(r.link.out.get(), &r.link.info));
    ASSERT_TRUE(kel_close(r.link.out.release()));
  }
  run_ok("cmp again1.o again2.o");
}

// ---- Sorting emitted relocations ----

struct sort_case {
  const char *name;
  std::vector<uint64_t> offsets;
};

class EmittedSort : public ::testing::TestWithParam<sort_case> {};

TEST_P(EmittedSort, StableByOffset) {
  object_ptr out(kel_openw(path("sort.o").c_str(), "elf64-x86-64"));
  ASSERT_TRUE(kel_set_format(out.get(), kel_format_object));
  const std::vector<uint64_t> &offs = GetParam().offsets;
  std::vector<uint8_t> contents(offs.size() * sizeof(Elf64_External_Rela));
  for (size_t i = 0; i < offs.size(); ++i) {
    elf_rela r{offs[i], (uint64_t{i} << 32) | 1, 0};
    kel_elf64_swap_reloca_out(out.get(), &r,
                              contents.data() + i * sizeof(Elf64_External_Rela));
  }
  elf_shdr hdr{};
  hdr.sh_type = SHT_RELA;
  hdr.sh_entsize = sizeof(Elf64_External_Rela);
  hdr.sh_size = contents.size();
  hdr.contents = contents.data();
  kel_elf_section_reloc_data data{};
  data.header_ptr = &hdr;
  data.reloc_count = static_cast<uint32_t>(offs.size());
  data.reloc_hashes = static_cast<kel_elf_link_hash_entry **>(
      calloc(offs.size() + 1, sizeof(kel_elf_link_hash_entry *)));
  ASSERT_TRUE(kel_elf_link::elf_link_adjust_relocs(out.get(), &data, true));
  EXPECT_EQ(data.reloc_hashes, nullptr);

  // The expected order: a stable sort of the input order.
  std::vector<size_t> order(offs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return offs[a] < offs[b]; });
  for (size_t i = 0; i < offs.size(); ++i) {
    elf_rela r;
    kel_elf64_swap_reloca_in(out.get(),
                             contents.data() + i * sizeof(Elf64_External_Rela),
                             &r);
    EXPECT_EQ(r.r_offset, offs[order[i]]) << i;
    EXPECT_EQ(r.r_info >> 32, order[i]) << i;
  }
}

std::vector<uint64_t> shuffled_runs() {
  // Long interleaved runs from several "inputs", as emitted relocations
  // of a link look, with repeated offsets.
  std::vector<uint64_t> v;
  std::mt19937 gen(7);
  for (int run = 0; run < 40; ++run) {
    uint64_t base = gen() % 5000;
    const int len = 1 + static_cast<int>(gen() % 300);
    for (int i = 0; i < len; ++i) v.push_back(base + (gen() % 3) * 8 + i * 4);
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, EmittedSort,
    ::testing::Values(sort_case{"equal_offsets_keep_order", {8, 4, 4, 0}},
                      sort_case{"sorted", {0, 8, 16, 24}},
                      // A run that would be moved in front of 10 is itself
                      // out of order.
                      sort_case{"unsorted_run", {0, 5, 10, 7, 3, 12}},
                      sort_case{"reversed", {50, 40, 30, 20, 10, 0}},
                      sort_case{"interleaved_runs", shuffled_runs()}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- Refused relocations ----

struct bad_reloc_case {
  const char *name;
  const char *source;
  const char *message;
};

class BadRelocs : public ::testing::TestWithParam<bad_reloc_case> {};

TEST_P(BadRelocs, ReadFailsWithMessage) {
  const std::string obj = std::string(GetParam().name) + ".o";
  assemble(obj, GetParam().source);
  object_ptr in = kel_test::open_object(path(obj), nullptr, kel_format_object);
  ASSERT_NE(in, nullptr);
  kel_section *text = kel_get_section_by_name(in.get(), ".text");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(text->reloc_count, 0u);
  if (std::strcmp(GetParam().name, "offset_beyond") != 0) {
    // The relocation's symbol index is patched past the symbol table.
    elf_shdr *rela = kel_elf_section_data_of(text)->rela.header_ptr;
    ASSERT_NE(rela, nullptr);
    const std::string file = path(obj);
    FILE *f = fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    uint8_t sym[4] = {0x40, 0, 0, 0};
    fseek(f, static_cast<long>(rela->sh_offset + 12), SEEK_SET);
    fwrite(sym, 1, 4, f);
    fclose(f);
    in = kel_test::open_object(file, nullptr, kel_format_object);
    ASSERT_NE(in, nullptr);
    text = kel_get_section_by_name(in.get(), ".text");
  }
  kel_test::captured_reports reports;
  kel_set_error(kel_error_none);
  EXPECT_EQ(_kel_elf_link_read_relocs(in.get(), text, nullptr, nullptr, false),
            nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  std::string all;
  for (const std::string &l : reports.lines()) all += l + "\n";
  EXPECT_NE(all.find(GetParam().message), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRelocs,
    ::testing::Values(
        bad_reloc_case{"offset_beyond",
                       ".text\n.quad 0\n.reloc 64, R_X86_64_64, foo\n",
                       "lies beyond the end of section"},
        bad_reloc_case{"symbol_index",
                       ".text\n.quad foo\n", "bad reloc symbol index"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(DynamicAppend, RefusesPastTheSectionEnd) {
  elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED, "append.so");
  ASSERT_NE(link.htab, nullptr);
  kel *out = link.out.get();
  kel_section *sec = kel_make_section_with_flags(
      out, ".rela.dyn", KEL_SEC_ALLOC | KEL_SEC_HAS_CONTENTS | KEL_SEC_IN_MEMORY);
  ASSERT_NE(sec, nullptr);
  std::vector<uint8_t> contents(2 * sizeof(Elf64_External_Rela) , 0xee);
  sec->size = sizeof(Elf64_External_Rela);
  sec->contents = contents.data();
  const elf_rela r{0x1000, 8, 5};
  EXPECT_TRUE(elf_append_rela(out, sec, &r));
  kel_test::captured_reports reports;
  EXPECT_FALSE(elf_append_rela(out, sec, &r));
  EXPECT_EQ(sec->reloc_count, 1u);
  EXPECT_TRUE(link.htab->dynamic_relocs_overflowed);
  // Nothing was written past the section.
  for (size_t i = sizeof(Elf64_External_Rela); i < contents.size(); ++i)
    EXPECT_EQ(contents[i], 0xee);
  sec->contents = nullptr;
}

// ---- An executable ----

const char *const start_src = R"(
  .globl _start
  .text
_start:
  lea __ehdr_start(%rip), %rax
  cmpl $0x464c457f, (%rax)
  jne bad
  mov counter(%rip), %edi
  mov $60, %eax
  syscall
bad:
  mov $1, %edi
  mov $60, %eax
  syscall
  .data
counter: .long 42
  .section .note.GNU-stack,"",@progbits
  .section .debug_str,"MS",@progbits,1
  .asciz "debugging text, debugging text, debugging text, debugging text"
)";

// Applies the few x86-64 relocations of the program above.
int relocate_simple(kel *, kel_link_info *info, kel *input, kel_section *sec,
                    uint8_t *contents, elf_rela *relocs, elf_sym *local_syms,
                    kel_section **local_sections) {
  if (info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE) return 1;
  const elf_shdr *symtab = &kel_elf_tdata(input)->symtab_header;
  for (uint32_t i = 0; i < sec->reloc_count; ++i) {
    const elf_rela &r = relocs[i];
    const uint64_t type = r.r_info & 0xffffffff, symndx = r.r_info >> 32;
    uint64_t s = 0;
    if (symndx < symtab->sh_info) {
      kel_section *ls = local_sections[symndx];
      s = ls->output_section->vma + ls->output_offset +
          local_syms[symndx].st_value;
    } else {
      kel_elf_link_hash_entry *h = kel_elf_link::follow_links(
          kel_elf_tdata(input)->link_sym_hashes[symndx - symtab->sh_info]);
      if (kel_elf_link::is_defined(h)) {
        kel_section *ds = h->root.u.def.section;
        s = h->root.u.def.value;
        if (!kel_is_abs_section(ds))
          s += ds->output_section->vma + ds->output_offset;
      }
    }
    const uint64_t p = sec->output_section->vma + sec->output_offset + r.r_offset;
    const uint64_t v = s + static_cast<uint64_t>(r.r_addend);
    if (type == 2 || type == 4)
      kel_putl32(v - p, contents + r.r_offset);
    else if (type == 1)
      kel_putl64(v, contents + r.r_offset);
    else
      return 0;
  }
  return 1;
}

struct exe_case {
  const char *name;
  unsigned int kind;
  bool emit_and_compress;  // emitted relocations, compressed debugging
};

class ExecutableLink : public ::testing::TestWithParam<exe_case> {};

TEST_P(ExecutableLink, RunsWithItsHeadersAndSegments) {
  assemble("start.o", start_src);
  const std::string name = std::string(GetParam().name) + ".exe";
  {
    elf_link link("elf64-x86-64", GetParam().kind, name);
    kel *out = link.out.get();
    kel_target target = *out->target;
    kel_elf_backend_data backend = *kel_elf_get_backend_data(out);
    generic_link_hooks(backend);
  backend.relocate_section = relocate_simple;
    target.backend_data = &backend;
    out->target = &target;
    kel *in = link.add_input("start.o");
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(kel_elf_link_add_symbols(in, &link.info));
    out->target->set_arch_mach(out, in->architecture->arch,
                               in->architecture->mach);
    out->flags |= KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED;
    kel_vma dot = 0x401000;
    for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
      kel_section *o = kel_make_section_with_flags(
          out, s->name,
          s->flags & (KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_READONLY |
                      KEL_SEC_CODE | KEL_SEC_DATA | KEL_SEC_HAS_CONTENTS |
                      KEL_SEC_DEBUGGING));
      ASSERT_NE(o, nullptr);
      o->output_section = o;
      o->alignment_power = s->alignment_power;
      if ((s->flags & KEL_SEC_ALLOC) != 0) {
        o->vma = o->lma = dot;
        dot += 0x1000;
      }
      o->size = s->size;
      s->output_section = o;
      s->output_offset = 0;
      kel_link_order *lo = kel_new_link_order(out, o);
      ASSERT_NE(lo, nullptr);
      lo->type = kel_link_order_indirect;
      lo->size = s->size;
      lo->u.indirect.section = s;
    }
    if (GetParam().emit_and_compress) {
      link.info.emit_relocations = 1;
      link.info.compress_debug_sections = 1;
      out->flags |= KEL_FLAG_COMPRESS | KEL_FLAG_COMPRESS_ELF_HEADER;
    }
    link.info.make_relro_segment = 1;
    link.info.relro_region_start = 0x401000;
    link.info.relro_region_end = 0x402000;
    link.info.stack_size = 0x100000;
    kel_elf_tdata(out)->output_data->stack_flags = PF_R | PF_W;
    kel_elf_link_hash_entry *start = link.lookup("_start");
    ASSERT_NE(start, nullptr);
    kel_set_start_address(out, start->root.u.def.section->output_section->vma +
                                   start->root.u.def.value);
    ASSERT_TRUE(_kel_elf_map_sections_to_segments(out, &link.info));
    EXPECT_FALSE(link.info.segment_map_supplied);
    ASSERT_TRUE(kel_elf_final_link(out, &link.info))
        << kel_errmsg(kel_get_error());
    ASSERT_TRUE(kel_close(link.out.release()));
  }
  int status = 0;
  kel_test::sh_output("cd '" + kel_test::scratch() + "' && chmod +x " + name +
                          " && ./" + name,
                      &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
  const std::string headers = run_output("llvm-readelf -hlsW " + name);
  // Linked at a fixed address, a position-independent executable is an
  // ordinary one.
  EXPECT_NE(headers.find("EXEC (Executable file)"), std::string::npos)
      << headers;
  EXPECT_NE(headers.find("GNU_RELRO      0x000000 0x0000000000400000 "
                         "0x0000000000400000 0x002000 0x002000 R   0x1"),
            std::string::npos)
      << headers;
  EXPECT_NE(headers.find("GNU_STACK      0x000000 0x0000000000000000 "
                         "0x0000000000000000 0x000000 0x100000 RW  0x10"),
            std::string::npos)
      << headers;
  EXPECT_NE(headers.find("0000000000400000     0 NOTYPE  GLOBAL DEFAULT     1 "
                         "__ehdr_start"),
            std::string::npos)
      << headers;
  if (GetParam().emit_and_compress) {
    // Both places of ".text" keep their relocations, at their addresses.
    const std::string relocs = run_output("llvm-readelf -rW " + name);
    EXPECT_NE(relocs.find("'.rela.text' at offset"), std::string::npos)
        << relocs;
    EXPECT_NE(relocs.find("contains 2 entries"), std::string::npos) << relocs;
    EXPECT_NE(relocs.find("0000000000401003"), std::string::npos) << relocs;
    const std::string sections = run_output("llvm-readelf -SW " + name);
    const size_t at = sections.find(".debug_str");
    ASSERT_NE(at, std::string::npos) << sections;
    const std::string line = sections.substr(at, sections.find('\n', at) - at);
    EXPECT_NE(line.find(" C"), std::string::npos) << line;
    const std::string dump =
        run_output("llvm-objcopy --decompress-debug-sections " + name +
                   " plain-" + name + " && llvm-objdump -s -j .debug_str plain-" +
                   name);
    EXPECT_NE(dump.find("debugging text"), std::string::npos) << dump << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ExecutableLink,
    ::testing::Values(exe_case{"pde", KEL_LINK_OUTPUT_PDE, false},
                      exe_case{"pie", KEL_LINK_OUTPUT_PIE, false},
                      exe_case{"pde_emit_compress", KEL_LINK_OUTPUT_PDE, true}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- Inputs the final link refuses or treats specially ----

// The error code a failed link_sources left.
kel_error &link_error() {
  static kel_error code = kel_error_none;
  return code;
}

// Links the assembled SOURCES as KIND (placing each input section in an
// output section of its name, allocated ones a page apart from 0x401000)
// with the simple relocation applier; the link's result.
bool link_sources(const std::string &name, unsigned int kind,
                  const std::vector<std::string> &sources,
                  void (*tweak)(kel_link_info *) = nullptr,
                  bool map_segments = true) {
  // The output's target outlives the output, which is closed last.
  kel_target target{};
  kel_elf_backend_data backend{};
  elf_link link("elf64-x86-64", kind, name);
  kel *out = link.out.get();
  target = *out->target;
  backend = *kel_elf_get_backend_data(out);
  generic_link_hooks(backend);
  backend.relocate_section = relocate_simple;
  target.backend_data = &backend;
  out->target = &target;
  if (tweak != nullptr) tweak(&link.info);
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string obj = name + "." + std::to_string(i) + ".o";
    assemble(obj, sources[i]);
    kel *in = link.add_input(obj);
    if (in == nullptr || !kel_elf_link_add_symbols(in, &link.info)) return false;
  }
  kel *first = link.info.inputs;
  out->target->set_arch_mach(out, first->architecture->arch,
                             first->architecture->mach);
  const bool relocatable = kind == KEL_LINK_OUTPUT_RELOCATABLE;
  if (!relocatable) out->flags |= KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED;
  kel_vma dot = 0x401000;
  for (kel *in = link.info.inputs; in != nullptr; in = in->link.next_input)
    for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
      if ((s->flags & KEL_SEC_GROUP) != 0) continue;
      // Constructor tables go to the arrays, as the usual layouts have it.
      const char *oname = s->name;
      const bool word_end = s->name[6] == '\0' || s->name[6] == '.';
      if (std::strncmp(s->name, ".ctors", 6) == 0 && word_end)
        oname = ".init_array";
      else if (std::strncmp(s->name, ".dtors", 6) == 0 && word_end)
        oname = ".fini_array";
      kel_section *o = kel_get_section_by_name(out, oname);
      if (o == nullptr) {
        o = kel_make_section_with_flags(
            out, oname,
            s->flags & (KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_READONLY |
                        KEL_SEC_CODE | KEL_SEC_DATA | KEL_SEC_HAS_CONTENTS |
                        KEL_SEC_THREAD_LOCAL));
        if (o == nullptr) return false;
        o->output_section = o;
        if ((s->flags & KEL_SEC_ALLOC) != 0 && !relocatable) {
          o->vma = o->lma = dot;
          dot += 0x1000;
        }
      }
      if (s->alignment_power > o->alignment_power)
        o->alignment_power = s->alignment_power;
      const uint64_t a = uint64_t{1} << s->alignment_power;
      const uint64_t off = (o->size + a - 1) & ~(a - 1);
      s->output_section = o;
      s->output_offset = off;
      kel_link_order *lo = kel_new_link_order(out, o);
      if (lo == nullptr) return false;
      lo->type = kel_link_order_indirect;
      lo->offset = off;
      lo->size = s->size;
      lo->u.indirect.section = s;
      o->size = off + s->size;
    }
  if ((!relocatable && map_segments &&
       !_kel_elf_map_sections_to_segments(out, &link.info)) ||
      !kel_elf_final_link(out, &link.info)) {
    // A failed link leaves nothing to write; the names of the output's
    // sections belong to the inputs, which go first.
    link_error() = kel_get_error();
    kel *given_up = link.out.release();
    given_up->link.hash->destroy(given_up);
    kel_close_all_done(given_up);
    return false;
  }
  return kel_close(link.out.release());
}

struct refused_case {
  const char *name;
  unsigned int kind;
  std::vector<std::string> sources;
  const char *message;  // empty: no message expected
  kel_error error;
  void (*tweak)(kel_link_info *);
};

class RefusedInputs : public ::testing::TestWithParam<refused_case> {};

TEST_P(RefusedInputs, FailWithTheirError) {
  const refused_case &c = GetParam();
  kel_test::captured_reports reports;
  kel_set_error(kel_error_none);
  link_error() = kel_error_none;
  EXPECT_FALSE(link_sources(c.name, c.kind, c.sources, c.tweak));
  EXPECT_EQ(link_error(), c.error);
  std::string all;
  for (const std::string &l : reports.lines()) all += l + "\n";
  EXPECT_NE(all.find(c.message), std::string::npos) << all;
}

void strip_all(kel_link_info *info) { info->strip = KEL_LINK_STRIP_ALL; }

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedInputs,
    ::testing::Values(
        refused_case{"tls_local_without_tls_section", KEL_LINK_OUTPUT_PDE,
                     {".text\n.globl _start\n_start: ret\n"
                      ".section .tdata,\"awT\",@progbits\n"
                      "tlsvar: .long 1\n.type tlsvar,@object\n"},
                     "without a thread-local section",
                     kel_error_bad_value, nullptr},
        refused_case{"hidden_undefined", KEL_LINK_OUTPUT_PDE,
                     {".text\n.globl _start\n_start: call foo\n"
                      ".globl foo\n.hidden foo\n"},
                     "hidden symbol `%s' isn't defined", kel_error_bad_value,
                     nullptr},
        refused_case{"ctors_size", KEL_LINK_OUTPUT_PDE,
                     {".text\n.globl _start\n_start: ret\n"
                      ".section .ctors,\"aw\"\n.quad _start\n.quad 5\n"
                      ".quad _start\n"},
                     "size of section %A is not multiple of address size",
                     kel_error_reading_input,
                     [](kel_link_info *) {}},
        refused_case{"ordered_and_unordered", KEL_LINK_OUTPUT_RELOCATABLE,
                     {".text\nf: ret\n.section .meta,\"ao\",@progbits,.text\n"
                      ".quad 1\n",
                      ".text\ng: ret\n.section .meta,\"a\"\n.quad 2\n"},
                     "has both ordered [`%A' in %B] and unordered",
                     kel_error_bad_value, nullptr},
        refused_case{"strip_all_local_reloc", KEL_LINK_OUTPUT_RELOCATABLE,
                     {".text\nlocal_fn: ret\n"
                      "movq local_fn@GOTPCREL(%rip), %rax\n"},
                     "", kel_error_invalid_operation, strip_all}),
    [](const auto &i) { return std::string(i.param.name); });

// A client that made an entry nothing defines, and that estimated the
// program headers without giving a segment plan, still gets its output.
TEST(ClientState, EntryNothingDefinesAndNoSegmentPlan) {
  EXPECT_TRUE(link_sources(
      "client.exe", KEL_LINK_OUTPUT_PDE,
      {".text\n.globl _start\n_start: ret\n"},
      [](kel_link_info *info) {
        kel_elf_link_hash_entry *h = kel_elf_link::elf_entry(
            kel_link_hash_lookup(info->link_hash, "asked_for", true, true,
                                 false));
        h->referenced_regular = 1;
        _kel_elf_sizeof_headers(info->output, info);
      },
      false))
      << kel_errmsg(link_error());
  EXPECT_NE(run_output("llvm-readelf -h client.exe").find("EXEC"),
            std::string::npos);
}

TEST(CtorsLink, ReversedIntoInitArray) {
  // Three pointers in ".ctors" placed in ".init_array" come out in
  // reverse order; ".ctors.5" qualifies, a single pointer and ".ctorsx"
  // are copied as they are.
  const std::string src =
      ".text\n.globl _start\n_start: ret\nf1: ret\nf2: ret\nf3: ret\n"
      ".section .ctors.5,\"aw\"\n.quad f1\n.quad f2\n.quad f3\n"
      ".section .ctorsx,\"aw\"\n.quad f1\n.quad f2\n"
      ".section .dtors,\"aw\"\n.quad f3\n";
  ASSERT_TRUE(link_sources("ctors.exe", KEL_LINK_OUTPUT_PDE, {src},
                           [](kel_link_info *) {}))
      << kel_errmsg(kel_get_error());
  const std::string dump = run_output(
      "llvm-readelf -x .init_array -x .ctorsx -x .fini_array ctors.exe");
  for (const char *bytes :
       {"03104000 00000000 02104000 00000000", "01104000 00000000",
        "01104000 00000000 02104000 00000000"})
    EXPECT_NE(dump.find(bytes), std::string::npos) << bytes << "\n" << dump;
  EXPECT_NE(dump.find("0x00402000 03104000 00000000"), std::string::npos)
      << dump;
}

}  // namespace

// ---- Dynamic relocations and ".dynamic" ----

namespace {

kel_elf_reloc_type_class class_by_type(const kel_link_info *, const kel_section *,
                                       const elf_rela *rela) {
  switch (rela->r_info & 0xffffffff) {
    case 8: return reloc_class_relative;
    case 7: return reloc_class_plt;
    case 5: return reloc_class_copy;
    default: return reloc_class_normal;
  }
}

struct dynamic_fixture {
  kel_target target{};
  kel_elf_backend_data backend{};
  elf_link link;
  kel *dynobj = nullptr;
  std::vector<std::vector<uint8_t>> buffers;

  explicit dynamic_fixture(const char *name = "dyn.so")
      : link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED, name) {
    kel *out = link.out.get();
    target = *out->target;
    backend = *kel_elf_get_backend_data(out);
    generic_link_hooks(backend);
    backend.reloc_type_class = class_by_type;
    target.backend_data = &backend;
    out->target = &target;
    assemble("dynobj.o", ".text\n.globl my_init\n.quad 0, 0\nmy_init: ret\n");
    dynobj = link.add_input("dynobj.o");
    if (dynobj != nullptr) kel_elf_link_add_symbols(dynobj, &link.info);
  }

  // A linker-made section NAME of DYNOBJ holding BYTES, placed at the
  // start of the output section of the same name.
  kel_section *made(const char *name, std::vector<uint8_t> bytes,
                    kel_vma vma = 0) {
    kel *out = link.out.get();
    kel_section *s = kel_make_section_with_flags(
        dynobj, name,
        KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS |
            KEL_SEC_IN_MEMORY | KEL_SEC_LINKER_CREATED);
    kel_section *o = kel_get_section_by_name(out, name);
    if (o == nullptr) {
      o = kel_make_section_with_flags(out, name, KEL_SEC_ALLOC | KEL_SEC_LOAD);
      // The type the layout gives it.
      if (std::strncmp(name, ".rela", 5) == 0)
        kel_elf_section_data_of(o)->this_hdr.sh_type = SHT_RELA;
    }
    o->vma = vma;
    buffers.push_back(std::move(bytes));
    s->contents = buffers.back().data();
    s->size = buffers.back().size();
    s->output_section = o;
    o->size = s->size;
    kel_link_order *lo = kel_new_link_order(out, o);
    lo->type = kel_link_order_indirect;
    lo->size = s->size;
    lo->u.indirect.section = s;
    return s;
  }

  ~dynamic_fixture() {
    // The sections' contents are the fixture's.
    for (kel_section *s = dynobj != nullptr ? dynobj->first_section : nullptr;
         s != nullptr; s = s->next)
      if ((s->flags & KEL_SEC_LINKER_CREATED) != 0) s->contents = nullptr;
    kel *out = link.out.release();
    out->link.hash->destroy(out);
    kel_close_all_done(out);
  }
};

std::vector<uint8_t> rela_records(kel *out, const std::vector<elf_rela> &v) {
  std::vector<uint8_t> bytes(v.size() * sizeof(Elf64_External_Rela));
  for (size_t i = 0; i < v.size(); ++i)
    kel_elf64_swap_reloca_out(out, &v[i],
                              bytes.data() + i * sizeof(Elf64_External_Rela));
  return bytes;
}

std::vector<uint8_t> dyn_entries(kel *out, const std::vector<elf_dyn> &v) {
  std::vector<uint8_t> bytes(v.size() * sizeof(Elf64_External_Dyn));
  for (size_t i = 0; i < v.size(); ++i)
    kel_elf64_swap_dyn_out(out, &v[i],
                           bytes.data() + i * sizeof(Elf64_External_Dyn));
  return bytes;
}

}  // namespace

TEST(DynamicRelocs, RelativeFirstThenBySymbolAndPlace) {
  dynamic_fixture f;
  ASSERT_NE(f.dynobj, nullptr);
  kel *out = f.link.out.get();
  auto info = [](uint64_t sym, uint64_t type) { return (sym << 32) | type; };
  kel_section *rela = f.made(
      ".rela.dyn", rela_records(out, {{0x40, info(2, 1), 0},
                                      {0x10, info(0, 8), 1},
                                      {0x20, info(1, 1), 2},
                                      {0x08, info(0, 8), 3},
                                      {0x18, info(2, 1), 4}}));
  kel_section *sorted = nullptr;
  EXPECT_EQ(kel_elf_link::elf_link_sort_relocs(out, &f.link.info, &sorted), 2u);
  EXPECT_EQ(sorted, rela->output_section);
  std::vector<int64_t> order;
  for (uint64_t i = 0; i < 5; ++i) {
    elf_rela r;
    kel_elf64_swap_reloca_in(out, rela->contents + i * sizeof(Elf64_External_Rela),
                             &r);
    order.push_back(r.r_addend);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{3, 1, 4, 0, 2}));
  // Sorting again changes nothing.
  std::vector<uint8_t> before(rela->contents, rela->contents + rela->size);
  kel_elf_link::elf_link_sort_relocs(out, &f.link.info, &sorted);
  EXPECT_EQ(std::vector<uint8_t>(rela->contents, rela->contents + rela->size),
            before);
}

TEST(DynamicSection, TargetIndependentEntries) {
  dynamic_fixture f;
  ASSERT_NE(f.dynobj, nullptr);
  kel *out = f.link.out.get();
  kel_section *text = kel_get_section_by_name(f.dynobj, ".text");
  kel_section *otext = kel_make_section_with_flags(out, ".text", KEL_SEC_ALLOC);
  otext->vma = 0x1000;
  text->output_section = otext;
  text->output_offset = 0x10;
  kel_make_section_with_flags(out, ".init_array", KEL_SEC_ALLOC);
  f.link.info.init_function_name = "my_init";
  kel_section *rela = f.made(".rela.dyn", rela_records(out, {{0, 8, 0}}));
  kel_section *dyn = f.made(
      ".dynamic", dyn_entries(out, {{DT_INIT, 0},
                                    {DT_INIT_ARRAYSZ, 7},
                                    {DT_NULL, 0},
                                    {DT_NULL, 0}}));
  kel_test::captured_reports reports;
  ASSERT_TRUE(kel_elf_link::patch_dynamic(out, &f.link.info, f.dynobj, 2,
                                          rela->output_section));
  std::vector<elf_dyn> got(4);
  for (size_t i = 0; i < 4; ++i)
    kel_elf64_swap_dyn_in(out, dyn->contents + i * sizeof(Elf64_External_Dyn),
                          &got[i]);
  EXPECT_EQ(got[0].d_val, 0x1000u + 0x10 + 0x10);
  EXPECT_EQ(got[1].d_val, 0u);
  EXPECT_EQ(got[2].d_tag, DT_RELACOUNT);
  EXPECT_EQ(got[2].d_val, 2u);
  EXPECT_EQ(got[3].d_tag, DT_NULL);
  ASSERT_EQ(reports.lines().size(), 1u);
  EXPECT_EQ(reports.lines()[0], "warning: %s section has zero size");

}

TEST(DynamicSection, MissingSectionFails) {
  dynamic_fixture f("dyn2.so");
  ASSERT_NE(f.dynobj, nullptr);
  kel *out = f.link.out.get();
  f.made(".dynamic", dyn_entries(out, {{DT_HASH, 0}, {DT_NULL, 0}}));
  kel_test::captured_reports reports;
  EXPECT_FALSE(kel_elf_link::patch_dynamic(out, &f.link.info, f.dynobj, 0,
                                           nullptr));
  ASSERT_EQ(reports.lines().size(), 1u);
  EXPECT_EQ(reports.lines()[0], "could not find section %s");
}

// ---- Global symbols ----

TEST(GlobalSymbols, HashChainsAndTheGrowingBuffer) {
  kel_target target{};
  kel_elf_backend_data backend{};
  elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED, "globals.so");
  ASSERT_NE(link.htab, nullptr);
  kel *out = link.out.get();
  target = *out->target;
  backend = *kel_elf_get_backend_data(out);
  generic_link_hooks(backend);
  target.backend_data = &backend;
  out->target = &target;
  kel_elf_link_hash_table *htab = link.htab;
  kel_section *otext = kel_make_section_with_flags(out, ".text", KEL_SEC_ALLOC);
  otext->output_section = otext;
  otext->vma = 0x1000;
  kel_elf_section_data_of(otext)->this_idx = 1;
  std::vector<uint8_t> dynsym_bytes(4 * sizeof(Elf64_External_Sym));
  std::vector<uint8_t> hash_bytes((2 + 1 + 4) * 4);
  kel_section *dynsym = kel_make_section_with_flags(out, ".dynsym", 0);
  dynsym->contents = dynsym_bytes.data();
  dynsym->size = dynsym_bytes.size();
  kel_section *hash = kel_make_section_with_flags(out, ".hash", 0);
  hash->contents = hash_bytes.data();
  hash->size = hash_bytes.size();
  kel_elf_section_data_of(hash)->this_hdr.sh_entsize = 4;
  htab->dynamic_sections_created = true;
  htab->dynsym_section = dynsym;
  htab->hash_bucket_count = 1;
  kel_elf_tdata(out)->symtab_header.sh_type = SHT_SYMTAB;

  kel_elf_final_link_info flinfo{};
  flinfo.info = &link.info;
  flinfo.output = out;
  flinfo.symbol_strings = _kel_elf_strtab_init();
  flinfo.hash_section = hash;
  htab->output_symbol_capacity = 20;
  htab->output_symbols = static_cast<kel_elf_output_symbol *>(
      malloc(20 * sizeof(kel_elf_output_symbol)));
  kel_elf_link::versioned_names_holder versioned;
  kel_elf_link::outext_info eoinfo{false, false, false, &flinfo,
                                   versioned.get()};
  int64_t dynindx = 1;
  for (const char *name : {"A", "B", "C"}) {
    kel_elf_link_hash_entry *h = link.lookup(name, true);
    ASSERT_NE(h, nullptr);
    h->root.type = kel_link_hash_defined;
    h->root.u.def.section = otext;
    h->root.u.def.value = static_cast<kel_vma>(dynindx);
    h->defined_regular = 1;
    h->dynamic_index = dynindx++;
    h->u.dynamic_hash_value = 7;
    EXPECT_TRUE(kel_elf_link::elf_link_output_extsym(&h->root, &eoinfo));
    EXPECT_FALSE(eoinfo.failed);
  }
  // The bucket holds C; the chain leads to B, A and then the end.
  auto word = [&](size_t i) { return kel_getl32(hash_bytes.data() + 4 * i); };
  EXPECT_EQ(word(2), 3u);
  EXPECT_EQ(word(3 + 3), 2u);
  EXPECT_EQ(word(3 + 2), 1u);
  EXPECT_EQ(word(3 + 1), 0u);
  EXPECT_EQ(link.lookup("C")->output_symbol_index, 2);

  // The 21st buffered symbol doubles the buffer.
  for (int i = 0; i < 18; ++i) {
    elf_sym sym{};
    EXPECT_EQ(kel_elf_link::elf_link_output_symstrtab(&flinfo, "x", &sym,
                                                      otext, nullptr),
              1);
  }
  EXPECT_EQ(htab->output_symbol_capacity, 40u);
  EXPECT_EQ(htab->output_symbol_count, 21u);
  _kel_elf_strtab_free(flinfo.symbol_strings);
  dynsym->contents = nullptr;
  hash->contents = nullptr;
  kel *given_up = link.out.release();
  given_up->link.hash->destroy(given_up);
  kel_close_all_done(given_up);
}

TEST(FinalLinkEntry, RefusesATableThatIsNotAnElfOne) {
  object_ptr out(kel_openw(path("generic.o").c_str(), "elf64-little"));
  ASSERT_TRUE(kel_set_format(out.get(), kel_format_object));
  kel_link_info info{};
  info.output = out.get();
  info.link_hash = _kel_generic_link_hash_table_create(out.get());
  ASSERT_NE(info.link_hash, nullptr);
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_elf_final_link(out.get(), &info));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  EXPECT_FALSE(out->output_started);
}
