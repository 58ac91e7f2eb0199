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
#include "support.h"

using namespace elf_link_test;

namespace {

// The two sources refer to each other both ways and each keep static pointer tables, so the link
// has to carry cross-object references as well as relocations against local data. Traced by hand,
// twice gives 40, 42, 44 and counter runs 3, 4, 5, so the program prints 43, 46, 49 in its three
// rows and then 40 + 6 = 46.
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

// A back end with nothing to apply in a relocatable link.
int relocate_nothing(kel *, kel_link_info *, kel *, kel_section *, uint8_t *,
                     elf_rela *, elf_sym *, kel_section **) {
  // Non-zero means success, so the link goes on with the section contents left as they were read.
  return 1;
}

// A relocatable link whose output uses private copies of its target and back end, so replacing
// relocate_section does not touch the shared tables. The output holds raw pointers into this
// object: it must not be copied or moved, and the output has to be closed while it is alive.
struct relocatable_link {
  elf_link link{"elf64-x86-64", KEL_LINK_OUTPUT_RELOCATABLE, "linked.o"};
  kel_target target{};
  kel_elf_backend_data backend{};

  relocatable_link() {
    kel *out = link.out.get();
    target = *out->target;
    backend = *kel_elf_get_backend_data(out);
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
        // The output takes its machine from the first input that has one; later inputs are not
        // compared with it.
        out->target->set_arch_mach(out, in->architecture->arch,
                                   in->architecture->mach);
        break;
      }
    for (kel *in = link.info.inputs; in != nullptr; in = in->link.next_input)
      for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
        // Group sections get no output section and no link order.
        if ((s->flags & KEL_SEC_GROUP) != 0) continue;
        kel_section *o = kel_get_section_by_name(out, s->name);
        if (o == nullptr) {
          // Only the flags in this mask carry over, and they come from the first input section of
          // that name, as do the entity size and section type below. Later sections of the same
          // name add only size and alignment.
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
        // The output section needs the strictest alignment of its parts, or an offset aligned
        // within it would not be aligned in memory.
        if (s->alignment_power > o->alignment_power)
          o->alignment_power = s->alignment_power;
        const uint64_t a = uint64_t{1} << s->alignment_power;
        // Rounds the current end up to the alignment, a power of two: with size 13 and alignment
        // 8, (13 + 7) & ~7 gives 16.
        const uint64_t off = (o->size + a - 1) & ~(a - 1);
        s->output_section = o;
        s->output_offset = off;
        // The link order repeats the placement just stored in the input section. Both must name
        // the same offset, since relocation arithmetic uses output_offset while the order
        // describes where the contents go.
        kel_link_order *lo = kel_new_link_order(out, o);
        if (lo == nullptr) return false;
        lo->type = kel_link_order_indirect;
        lo->offset = off;
        lo->size = s->size;
        lo->u.indirect.section = s;
        // Padding is counted only when another section follows, so the output section ends exactly
        // at its last part.
        o->size = off + s->size;
      }
    return true;
  }
};

// Splits at newlines; a last line without one is still returned, and empty text gives no lines.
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
    // A row must supply all eight fields, which drops titles, blank lines and symbols without a
    // name.
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name))
      continue;
    if (num.back() != ':' || type == "SECTION" || type == "FILE") continue;
    // Value and section index stay out of the key because two linkers may order and number
    // sections differently.
    out.push_back(name + " " + type + " " + bind + " " + size);
  }
  // Sorting makes the comparison independent of symbol table order, while duplicates still count.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs once before the first test of the suite and leaves main.o, helper.o and ref.txt in the
// scratch directory, where the tests below expect them.
class RelocatableLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(kel_test::write_text("main.c", main_src).empty());
    ASSERT_FALSE(kel_test::write_text("helper.c", helper_src).empty());
    // The option -fno-addrsig keeps clang's address-significance section out of the objects, and
    // -fno-pic matches the -no-pie links made later.
    for (const char *n : {"main", "helper"})
      run_ok(std::string("clang -c -O1 -fno-addrsig -fno-pic ") + n + ".c -o " +
             n + ".o");
    // A direct link of the same objects by ld.lld supplies the reference output.
    run_ok("clang -fuse-ld=lld -no-pie main.o helper.o -o ref && ./ref > "
           "ref.txt");
  }
};

// The order of calls matters: symbols of every input are added first, then sections are placed,
// then the final link runs, and closing completes the file. The inner block ends before any
// outside tool reads linked.o.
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
    // Ownership passes to kel_close through release(), so the smart pointer does not close the
    // output a second time and the result of closing can be checked.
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
  // Set only by a named local seen before the first file symbol. Together with the count of two,
  // it checks that the locals start under a file symbol and that both inputs contributed one.
  bool local_before_file = false;
  bool in_locals = true;
  for (const std::string &l : syms) {
    std::istringstream f(l);
    std::string num, value, size, type, bind, vis, ndx, name;
    // The name is read separately, so rows with an empty name, such as the null symbol, are still
    // examined.
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx)) continue;
    if (num.empty() || num.back() != ':') continue;
    f >> name;
    if (type == "SECTION") EXPECT_EQ(std::stoull(value, nullptr, 16), 0u) << l;
    if (type == "FILE") ++files;
    // ELF places local symbols ahead of the others, so the first global ends the stretch being
    // checked.
    if (bind == "GLOBAL") in_locals = false;
    if (in_locals && bind == "LOCAL" && type != "SECTION" && type != "FILE" &&
        num != "0:" && files == 0)
      local_before_file = true;
  }
  EXPECT_EQ(files, 2);
  EXPECT_FALSE(local_before_file);
  // The same symbols as ld.lld's relocatable link of the inputs.
  run_ok("ld.lld -r main.o helper.o -o lld-r.o");
  EXPECT_EQ(named_symbols("linked.o"), named_symbols("lld-r.o"));

  // Relocations of every section come sorted by offset.
  const std::vector<std::string> relocs =
      lines(run_output("llvm-readelf -rW linked.o"));
  uint64_t last = 0;
  int sections = 0, records = 0;
  for (const std::string &l : relocs) {
    if (l.rfind("Relocation section", 0) == 0) {
      ++sections;
      // Offsets in a relocatable object are relative to their section, so the comparison starts
      // afresh at each heading.
      last = 0;
      continue;
    }
    std::istringstream f(l);
    std::string offset, info;
    // Relocation rows begin with a 16-digit hexadecimal offset; the width test drops the column
    // headings.
    if (!(f >> offset >> info) || offset.size() != 16) continue;
    const uint64_t v = std::stoull(offset, nullptr, 16);
    // Equal offsets are accepted, as several relocations may apply to one place.
    EXPECT_GE(v, last) << l;
    last = v;
    ++records;
  }
  // These lower bounds keep the loop from passing merely because no rows were recognised.
  EXPECT_GE(sections, 2);
  EXPECT_GT(records, 6);
}

TEST_F(RelocatableLink, RepeatedLinkIsByteIdentical) {
  for (const char *name : {"again1.o", "again2.o"}) {
    relocatable_link r;
    // The constructor has already set up an output named linked.o, so it is replaced by one with
    // this round's name. Everything tied to the old output has to be renewed with it: info.output,
    // the link hash table, and the target and back end copies.
    r.link.out.reset(kel_openw(path(name).c_str(), "elf64-x86-64"));
    ASSERT_TRUE(kel_set_format(r.link.out.get(), kel_format_object));
    r.link.info.output = r.link.out.get();
    r.link.info.link_hash = _kel_elf_link_hash_table_create(r.link.out.get());
    r.target = *r.link.out->target;
    r.backend = *kel_elf_get_backend_data(r.link.out.get());
    r.backend.relocate_section = relocate_nothing;
    r.target.backend_data = &r.backend;
    r.link.out->target = &r.target;
    for (const char *n : {"main.o", "helper.o"})
      ASSERT_TRUE(kel_elf_link_add_symbols(r.link.add_input(n), &r.link.info));
    ASSERT_TRUE(r.place());
    ASSERT_TRUE(kel_elf_final_link(r.link.out.get(), &r.link.info));
    ASSERT_TRUE(kel_close(r.link.out.release()));
  }
  // Both links run in one process with different heap states, so output that depended on pointer
  // values or on unset bytes could differ here.
  run_ok("cmp again1.o again2.o");
}

// ---- Sorting emitted relocations ----

struct sort_case {
  // Becomes part of the test name, so it must be unique within the suite and made of letters,
  // digits and underscores.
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
    // The input index is stored in the symbol half of r_info, which lets the check below tell
    // records with equal offsets apart after sorting.
    elf_rela r{offs[i], (uint64_t{i} << 32) | 1, 0};
    kel_elf64_swap_reloca_out(out.get(), &r,
                              contents.data() + i * sizeof(Elf64_External_Rela));
  }
  elf_shdr hdr{};
  hdr.sh_type = SHT_RELA;
  hdr.sh_entsize = sizeof(Elf64_External_Rela);
  hdr.sh_size = contents.size();
  // The header points at the test's own buffer, so the records are sorted in place and read back
  // from there.
  hdr.contents = contents.data();
  kel_elf_section_reloc_data data{};
  data.header_ptr = &hdr;
  data.reloc_count = static_cast<uint32_t>(offs.size());
  // All entries are null, so no record has a global symbol to be adjusted for. The extra element
  // keeps the request above zero bytes, and the call is expected to leave the pointer null.
  data.reloc_hashes = static_cast<kel_elf_link_hash_entry **>(
      calloc(offs.size() + 1, sizeof(kel_elf_link_hash_entry *)));
  ASSERT_TRUE(kel_elf_link::elf_link_adjust_relocs(out.get(), &data, true));
  EXPECT_EQ(data.reloc_hashes, nullptr);

  // The expected order: a stable sort of the input order.
  std::vector<size_t> order(offs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // For offsets {8, 4, 4, 0} the order is 3, 1, 2, 0: the two records at 4 keep their input order,
  // which an unstable sort might swap.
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
  // A fixed seed, with a generator whose sequence the standard defines, gives the same data on
  // every run.
  std::mt19937 gen(7);
  for (int run = 0; run < 40; ++run) {
    uint64_t base = gen() % 5000;
    const int len = 1 + static_cast<int>(gen() % 300);
    // The random 0, 8 or 16 outweighs the step of 4, so a run is only roughly ascending and
    // repeats offsets: i = 2 with 8 added and i = 4 with 0 added both give base + 16.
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
  // A fragment to be found in the captured reports, not the whole text.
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
  // The offset_beyond source already yields a bad record: its section holds 8 bytes and the
  // relocation is placed at 64. An assembler does not emit a bad symbol index, so the other case
  // edits the object file.
  if (std::strcmp(GetParam().name, "offset_beyond") != 0) {
    // The relocation's symbol index is patched past the symbol table.
    elf_shdr *rela = kel_elf_section_data_of(text)->rela.header_ptr;
    ASSERT_NE(rela, nullptr);
    const std::string file = path(obj);
    FILE *f = fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    uint8_t sym[4] = {0x40, 0, 0, 0};
    // An Elf64 rela record has r_offset in bytes 0 to 7 and r_info in 8 to 15. In little-endian
    // order the symbol index is the upper half of r_info, at byte 12 of the first record; the
    // bytes written make it 64, far more than this one-line source has symbols.
    fseek(f, static_cast<long>(rela->sh_offset + 12), SEEK_SET);
    fwrite(sym, 1, 4, f);
    fclose(f);
    in = kel_test::open_object(file, nullptr, kel_format_object);
    ASSERT_NE(in, nullptr);
    // The section belonged to the handle just replaced, so it must be looked up again in the
    // reopened object.
    text = kel_get_section_by_name(in.get(), ".text");
  }
  kel_test::captured_reports reports;
  // Cleared first, so an error left by an earlier call cannot satisfy the check below.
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
  // The buffer has room for two records of 24 bytes but the section is declared to hold one. A
  // write past the section would therefore land in the 0xee filler, where the last loop finds it,
  // and not outside the vector.
  std::vector<uint8_t> contents(2 * sizeof(Elf64_External_Rela) , 0xee);
  sec->size = sizeof(Elf64_External_Rela);
  sec->contents = contents.data();
  const elf_rela r{0x1000, 8, 5};
  EXPECT_TRUE(elf_append_rela(out, sec, &r));
  kel_test::captured_reports reports;
  EXPECT_FALSE(elf_append_rela(out, sec, &r));
  // The refused append must leave the count at the one record that fits and set the overflow flag
  // in the hash table.
  EXPECT_EQ(sec->reloc_count, 1u);
  EXPECT_TRUE(link.htab->dynamic_relocs_overflowed);
  // Nothing was written past the section.
  for (size_t i = sizeof(Elf64_External_Rela); i < contents.size(); ++i)
    EXPECT_EQ(contents[i], 0xee);
  // The vector owns these bytes and is destroyed before the link, so the section must let go of
  // them first.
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
)";

// Applies the few x86-64 relocations of the program above.
int relocate_simple(kel *, kel_link_info *info, kel *input, kel_section *sec,
                    uint8_t *contents, elf_rela *relocs, elf_sym *local_syms,
                    kel_section **local_sections) {
  // In a relocatable link the relocations are passed on to the next link, so there is nothing to
  // apply.
  if (info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE) return 1;
  const elf_shdr *symtab = &kel_elf_tdata(input)->symtab_header;
  for (uint32_t i = 0; i < sec->reloc_count; ++i) {
    const elf_rela &r = relocs[i];
    const uint64_t type = r.r_info & 0xffffffff, symndx = r.r_info >> 32;
    uint64_t s = 0;
    // In an ELF symbol table sh_info is the index of the first symbol that is not local, so
    // smaller indexes refer to this input's own symbols.
    if (symndx < symtab->sh_info) {
      kel_section *ls = local_sections[symndx];
      s = ls->output_section->vma + ls->output_offset +
          local_syms[symndx].st_value;
    } else {
      // The hash array starts at the first non-local symbol: with sh_info 5, symbol 7 is entry 2.
      // Links are followed to reach the entry that holds the definition; a symbol with none keeps
      // the value 0.
      kel_elf_link_hash_entry *h = kel_elf_link::follow_links(
          kel_elf_tdata(input)->link_sym_hashes[symndx - symtab->sh_info]);
      if (kel_elf_link::is_defined(h)) {
        kel_section *ds = h->root.u.def.section;
        s = h->root.u.def.value;
        // An absolute symbol's value is already its address, so no section base is added.
        if (!kel_is_abs_section(ds))
          s += ds->output_section->vma + ds->output_offset;
      }
    }
    const uint64_t p = sec->output_section->vma + sec->output_offset + r.r_offset;
    // A negative addend becomes a large unsigned number, and the wrapping sum still subtracts it.
    const uint64_t v = s + static_cast<uint64_t>(r.r_addend);
    // Types 2 and 4 are the PC-relative and PLT-relative 32-bit forms, treated alike because the
    // target is reached directly. With the field at 0x401003, a target of 0x402000 and addend -4,
    // the stored value is 0xff9; added to the next instruction's address, 0x401007, it gives
    // 0x402000. Type 1 is the 64-bit absolute form, and any other type fails the link.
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
};

class ExecutableLink : public ::testing::TestWithParam<exe_case> {};

// Lays out one input by hand, links it and runs the result. The program exits with 42, read from
// its data section, only if it finds the ELF header at __ehdr_start; otherwise it exits with 1.
TEST_P(ExecutableLink, RunsWithItsHeadersAndSegments) {
  assemble("start.o", start_src);
  const std::string name = std::string(GetParam().name) + ".exe";
  {
    elf_link link("elf64-x86-64", GetParam().kind, name);
    kel *out = link.out.get();
    // These copies live only in this block and the output points at them, so the output is closed
    // before the block ends.
    kel_target target = *out->target;
    kel_elf_backend_data backend = *kel_elf_get_backend_data(out);
    backend.relocate_section = relocate_simple;
    target.backend_data = &backend;
    out->target = &target;
    kel *in = link.add_input("start.o");
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(kel_elf_link_add_symbols(in, &link.info));
    out->target->set_arch_mach(out, in->architecture->arch,
                               in->architecture->mach);
    out->flags |= KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED;
    // Starting one page above 0x400000 leaves that page for the ELF and program headers, which is
    // where __ehdr_start is expected.
    kel_vma dot = 0x401000;
    for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
      kel_section *o = kel_make_section_with_flags(
          out, s->name,
          s->flags & (KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_READONLY |
                      KEL_SEC_CODE | KEL_SEC_DATA | KEL_SEC_HAS_CONTENTS));
      ASSERT_NE(o, nullptr);
      o->output_section = o;
      o->alignment_power = s->alignment_power;
      if ((s->flags & KEL_SEC_ALLOC) != 0) {
        o->vma = o->lma = dot;
        // Each allocated section gets its own page, so sections with different permissions never
        // share one. This holds for sections of at most 0x1000 bytes, which this small program
        // keeps to.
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
    link.info.make_relro_segment = 1;
    // The region covers just the first page of sections, yet the GNU_RELRO header expected below
    // starts at 0x400000 and is 0x2000 long, because it also takes in the header page in front.
    link.info.relro_region_start = 0x401000;
    link.info.relro_region_end = 0x402000;
    // Appears as the memory size of the GNU_STACK header, with the read and write flags set on the
    // next line.
    link.info.stack_size = 0x100000;
    kel_elf_tdata(out)->output_data->stack_flags = PF_R | PF_W;
    kel_elf_link_hash_entry *start = link.lookup("_start");
    ASSERT_NE(start, nullptr);
    // The address depends on the section's vma, so this follows the layout loop. The output offset
    // can be left out because it is 0 for each section here.
    kel_set_start_address(out, start->root.u.def.section->output_section->vma +
                                   start->root.u.def.value);
    // Segments are built from the section addresses, so this must follow the layout and precede
    // the final link. The flag checked next shows that the map was worked out here and not
    // supplied from outside.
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
  // The raw wait status is decoded, so a program killed by a signal fails as surely as one with
  // the wrong exit code.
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
}

// Both kinds must meet the same expectations, including the EXEC file type.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ExecutableLink,
    ::testing::Values(exe_case{"pde", KEL_LINK_OUTPUT_PDE},
                      exe_case{"pie", KEL_LINK_OUTPUT_PIE}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
