// Indirect functions: the sections made for their PLT entries and
// relocations, the space one STT_GNU_IFUNC symbol takes in the PLT, GOT and
// dynamic relocations, and the "@plt" symbols of an ld.lld output checked
// against llvm-objdump's labels.
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../common/param-name.h"
#include "support.h"

using namespace elf_link_test;

namespace {

// The object only has to supply a regular input to attach linker-made sections to and a ".text" in
// which the indirect function can be defined.
const char *const regular_src = R"(
  .text
  .globl main
main: ret
)";

// All bits set, the same pattern as a count of -1: the symbol has no PLT or GOT offset.
constexpr uint64_t none = ~uint64_t{0};

// The object is assembled once per suite, not per test; fixtures derived from this one inherit the
// step and run it for their own suite.
class IfuncSections : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { assemble("ifunc-regular.o", regular_src); }
};

// Names come back in the order of the object's section list, so comparing them with a vector
// checks order and duplicates as well as presence.
std::vector<std::string> linker_sections(kel *obj) {
  std::vector<std::string> names;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    if ((s->flags & KEL_SEC_LINKER_CREATED) != 0) names.push_back(s->name);
  return names;
}

// A position-dependent output gets its own PLT, GOT and relocation sections, while PIE and shared
// outputs get a single relocation section.
TEST_F(IfuncSections, MadeOncePerKindOfOutput) {
  const struct {
    unsigned int kind;
    std::vector<std::string> names;
  } cases[] = {
      {KEL_LINK_OUTPUT_PDE, {".iplt", ".rela.iplt", ".igot.plt"}},
      {KEL_LINK_OUTPUT_PIE, {".rela.ifunc"}},
      {KEL_LINK_OUTPUT_SHARED, {".rela.ifunc"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    elf_link link("elf64-x86-64", c.kind);
    ASSERT_NE(link.htab, nullptr);
    kel *in = link.add_input("ifunc-regular.o");
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(_kel_elf_create_ifunc_sections(in, &link.info));
    EXPECT_EQ(linker_sections(in), c.names);
    // The second call must succeed and add nothing, because sections may be asked for again by a
    // later input; a duplicate name would lengthen the list.
    ASSERT_TRUE(_kel_elf_create_ifunc_sections(in, &link.info));
    EXPECT_EQ(linker_sections(in), c.names);
    if (c.kind == KEL_LINK_OUTPUT_PDE) {
      kel_section *iplt = link.htab->ifunc_plt_section;
      ASSERT_NE(iplt, nullptr);
      EXPECT_STREQ(iplt->name, ".iplt");
      EXPECT_NE(iplt->flags & KEL_SEC_CODE, 0u);
      EXPECT_NE(iplt->flags & KEL_SEC_LINKER_CREATED, 0u);
      EXPECT_NE(link.htab->ifunc_plt_reloc_section->flags & KEL_SEC_READONLY,
                0u);
      // A power of 3 means 8-byte alignment, which the 64-bit fields of the relocation records
      // need.
      EXPECT_EQ(link.htab->ifunc_plt_reloc_section->alignment_power, 3u);
      EXPECT_STREQ(link.htab->ifunc_got_section->name, ".igot.plt");
      // The two layouts exclude each other: the pointer of the kind not made stays null, here and
      // in the other branch.
      EXPECT_EQ(link.htab->ifunc_reloc_section, nullptr);
    } else {
      ASSERT_NE(link.htab->ifunc_reloc_section, nullptr);
      EXPECT_NE(link.htab->ifunc_reloc_section->flags & KEL_SEC_READONLY, 0u);
      EXPECT_EQ(link.htab->ifunc_plt_section, nullptr);
    }
  }
}

// ---- Sizing one symbol ----

struct alloc_case {
  const char *name;
  unsigned int kind;
  bool dynamic_sections;  // the regular ".plt", ".got" ... exist
  // Reference counts placed in the entry before the call. The same fields are read as offsets
  // afterwards.
  int64_t plt_refs, got_refs;
  bool pointer_equality;
  // -1 keeps the symbol out of the dynamic symbol table; 3 in the last row makes it dynamic.
  int64_t dynamic_index;
  // Asks for the PLT to be skipped where possible. A PC-relative relocation or the lack of one
  // then decides whether it really is.
  bool avoid_plt;
  // The dynamic relocations counted per input section: count, PC-relative
  // count, whether the section's output is read-only.
  std::vector<std::array<uint64_t, 3>> relocs;
  // When false the call must fail with one message, and the expected offsets, sizes and read-only
  // flag of the row are not looked at.
  bool ok;
  uint64_t plt, got;
  // Growth in bytes by section name. A section left out of the map is expected not to grow at all.
  std::map<std::string, uint64_t> sizes;
  bool readonly;
};

// The parameter interface is mixed in separately because the fixture base is already a test class.
class IfuncAllocation : public IfuncSections,
                        public ::testing::WithParamInterface<alloc_case> {};

TEST_P(IfuncAllocation, SizesTheSections) {
  const alloc_case &c = GetParam();
  elf_link link("elf64-x86-64", c.kind);
  ASSERT_NE(link.htab, nullptr);
  kel *in = link.add_input("ifunc-regular.o");
  ASSERT_NE(in, nullptr);
  link.with_dynamic_hook(in);
  // Without these sections the entry has to go to ".iplt" and its companions; with them it joins
  // the regular ".plt".
  if (c.dynamic_sections)
    ASSERT_TRUE(_kel_elf_create_dynamic_sections(in, &link.info));
  ASSERT_TRUE(_kel_elf_create_ifunc_sections(in, &link.info));

  kel_section *text = kel_get_section_by_name(in, ".text");
  ASSERT_NE(text, nullptr);
  // The two output sections differ in the read-only flag, which is what a relocation's section is
  // judged by when the read-only result is worked out.
  kel_section *ro_out = kel_make_section_with_flags(
      link.out.get(), ".rodata", KEL_SEC_ALLOC | KEL_SEC_READONLY);
  kel_section *rw_out =
      kel_make_section_with_flags(link.out.get(), ".data", KEL_SEC_ALLOC);
  ASSERT_TRUE(ro_out != nullptr && rw_out != nullptr);
  // Both vectors get their full size at once: the list nodes keep pointers into them, and a later
  // growth would leave those pointers dangling.
  std::vector<kel_section> input_secs(c.relocs.size());
  std::vector<kel_elf_dyn_relocs> nodes(c.relocs.size());
  kel_elf_dyn_relocs *head = nullptr;
  // Walking backwards and pushing at the head leaves the list in the row's order. With no
  // relocations the body never runs and head stays null.
  for (size_t i = c.relocs.size(); i-- > 0;) {
    input_secs[i].output_section = c.relocs[i][2] != 0 ? ro_out : rw_out;
    // The initialiser order is next node, input section, total count, PC-relative count; the last
    // is a part of the total, not an addition to it.
    nodes[i] = {head, &input_secs[i], c.relocs[i][0], c.relocs[i][1]};
    head = &nodes[i];
  }

  kel_elf_link_hash_entry *h = link.lookup("ifn", true);
  ASSERT_NE(h, nullptr);
  // The symbol is set up by hand as a regular definition in ".text", in place of reading it from
  // an input, so each row controls the counts exactly.
  h->root.type = kel_link_hash_defined;
  h->root.u.def.section = text;
  h->root.u.def.value = 0;
  h->elf_type = STT_GNU_IFUNC;
  h->referenced_regular = 1;
  h->defined_regular = 1;
  h->plt.refcount = c.plt_refs;
  h->got.refcount = c.got_refs;
  h->pointer_equality = c.pointer_equality;
  h->dynamic_index = c.dynamic_index;

  // Sizes are recorded after the sections are made, so space they already hold is not mistaken for
  // growth. The map is keyed by name, which works while names are unique in the object.
  std::map<std::string, uint64_t> before;
  for (kel_section *s = in->first_section; s != nullptr; s = s->next)
    before[s->name] = s->size;

  bool readonly = false;
  // The two 16s are the PLT entry and header sizes and 8 is the GOT entry size. The list head goes
  // in by address because the call may empty the list.
  EXPECT_EQ(_kel_elf_allocate_ifunc_dyn_relocs(&link.info, h, &head, &readonly,
                                               16, 16, 8, c.avoid_plt),
            c.ok);
  if (!c.ok) {
    ASSERT_EQ(client_messages().size(), 1u);
    // rfind with position 0 is a prefix test: the message must begin with this text, and what
    // follows is left open.
    EXPECT_EQ(client_messages()[0].rfind("%F%P: dynamic STT_GNU_IFUNC", 0), 0u);
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    return;
  }
  // From here the words that held counts hold offsets, so 16 is a place in the PLT and no longer a
  // number of references.
  EXPECT_EQ(h->plt.offset, c.plt);
  EXPECT_EQ(h->got.offset, c.got);
  EXPECT_EQ(readonly, c.readonly);
  // Each section named grows by the amount given; the others stay.
  for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
    SCOPED_TRACE(s->name);
    const auto grown = c.sizes.find(s->name);
    // A section absent from the row compares with 0, so growth in the wrong section fails as
    // surely as a wrong amount in the right one.
    EXPECT_EQ(s->size - before[s->name],
              grown != c.sizes.end() ? grown->second : 0u);
  }
}

// A relocation record takes 24 bytes, so two counted relocations give 48. The first regular PLT
// use adds 16 for the header and 16 for the entry: the section grows by 32 and the offset is 16.
// In ".iplt" the same entry takes 16 bytes at offset 0.
INSTANTIATE_TEST_SUITE_P(
    Table, IfuncAllocation,
    ::testing::Values(
        // A static executable: ".iplt" without a PLT header.
        alloc_case{"static_iplt", KEL_LINK_OUTPUT_PDE, false, 1, 0, false, -1,
                   false, {}, true, 0, none,
                   {{".iplt", 16}, {".igot.plt", 8}, {".rela.iplt", 24}},
                   false},
        // A dynamic executable: ".plt" after its header.
        alloc_case{"dynamic_plt", KEL_LINK_OUTPUT_PDE, true, 1, 0, false, -1,
                   false, {}, true, 16, none,
                   {{".plt", 32}, {".got.plt", 8}, {".rela.plt", 24}},
                   false},
        // Taken through the GOT with pointer equality: a PLT entry and a GOT
        // entry, no GOT relocation.
        alloc_case{"got_pointer_equality", KEL_LINK_OUTPUT_PDE, true, 1, 1,
                   true, -1, false, {}, true, 16, 0,
                   {{".plt", 32}, {".got.plt", 8}, {".rela.plt", 24},
                    {".got", 8}},
                   false},
        // A PIE never gets a GOT entry when the PLT is used.
        alloc_case{"pie_no_got_entry", KEL_LINK_OUTPUT_PIE, true, 1, 1, true,
                   -1, false, {}, true, 16, none,
                   {{".plt", 32}, {".got.plt", 8}, {".rela.plt", 24}}, false},
        // Avoiding the PLT: the counted relocations go to ".rela.ifunc".
        alloc_case{"avoid_plt_counted", KEL_LINK_OUTPUT_SHARED, false, 0, 0,
                   false, -1, true, {{2, 0, 0}}, true, none, none,
                   {{".rela.ifunc", 48}}, false},
        // A PC-relative one needs the PLT after all.
        alloc_case{"avoid_plt_pc_relative", KEL_LINK_OUTPUT_SHARED, true, 0, 0,
                   false, -1, true, {{1, 0, 0}, {1, 1, 0}}, true, 16, none,
                   {{".plt", 32}, {".got.plt", 8}, {".rela.plt", 24},
                    {".rela.ifunc", 48}},
                   false},
        alloc_case{"read_only_relocation", KEL_LINK_OUTPUT_PIE, true, 1, 0,
                   false, -1, false, {{1, 0, 1}}, true, 16, none,
                   {{".plt", 32}, {".got.plt", 8}, {".rela.plt", 24},
                    {".rela.ifunc", 24}},
                   true},
        // A GOT reference without the PLT in a dynamic executable: a GOT
        // entry with its relocation in ".rela.got".
        alloc_case{"got_without_plt", KEL_LINK_OUTPUT_PDE, true, 0, 1, false,
                   -1, true, {}, true, none, 0,
                   {{".got", 8}, {".rela.got", 24}}, false},
        alloc_case{"pointer_equality_dynamic", KEL_LINK_OUTPUT_PDE, true, 1, 0,
                   true, 3, false, {}, false, 0, 0, {}, false}),
    kel_test::param_name{});

// With both counts at zero no space may be taken, even though the symbol is marked as referenced.
TEST_F(IfuncSections, UnreferencedSymbolGetsTheInitialWords) {
  elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_PDE);
  ASSERT_NE(link.htab, nullptr);
  kel *in = link.add_input("ifunc-regular.o");
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(_kel_elf_create_ifunc_sections(in, &link.info));
  kel_elf_link_hash_entry *h = link.lookup("ifn", true);
  ASSERT_NE(h, nullptr);
  h->root.type = kel_link_hash_defined;
  h->root.u.def.section = kel_get_section_by_name(in, ".text");
  h->referenced_regular = 1;
  h->plt.refcount = 0;
  h->got.refcount = 0;
  // A node with zero counts makes the list non-empty, so a null head after the call shows the list
  // was discarded, not merely absent from the start.
  kel_elf_dyn_relocs node{nullptr, h->root.u.def.section, 0, 0};
  kel_elf_dyn_relocs *head = &node;
  // Starts true because the call may set the flag but must not clear it: one flag is shared across
  // many symbols.
  bool readonly = true;
  ASSERT_TRUE(_kel_elf_allocate_ifunc_dyn_relocs(&link.info, h, &head,
                                                 &readonly, 16, 16, 8, true));
  // The offsets come from the table's initial values, compared directly so the test does not
  // depend on what those values are.
  EXPECT_EQ(h->plt.offset, link.htab->init_plt_offset.offset);
  EXPECT_EQ(h->got.offset, link.htab->init_got_offset.offset);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(link.htab->ifunc_plt_section->size, 0u);
  // The flag keeps what an earlier symbol set.
  EXPECT_TRUE(readonly);
}

// ---- Synthetic "@plt" symbols of an ld.lld output ----

const char *const caller_src = R"(
  .text
  .globl ifn
  .type ifn,@gnu_indirect_function
ifn: ret
  .globl caller
caller:
  call ext1@PLT
  call ifn@PLT
  call ext2@PLT
  ret
)";

// Rewrites the ".rela.plt" of an ELF64 little-endian file: "link:V",
// "addend:K:V" (record K's addend).
const char *const relplt_patcher = R"(
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
data = bytearray(open(src, 'rb').read())
shoff, = struct.unpack_from('<Q', data, 0x28)
shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x3a)
stroff, = struct.unpack_from('<Q', data, shoff + shstrndx * shentsize + 0x18)
for i in range(shnum):
    h = shoff + i * shentsize
    name, = struct.unpack_from('<I', data, h)
    end = data.index(b'\0', stroff + name)
    if data[stroff + name:end] == b'.rela.plt':
        rel = h
off, = struct.unpack_from('<Q', data, rel + 0x18)
for op in sys.argv[3:]:
    f = op.split(':')
    if f[0] == 'link':
        struct.pack_into('<I', data, rel + 0x28, int(f[1], 0))
    elif f[0] == 'addend':
        struct.pack_into('<q', data, off + 24 * int(f[1]) + 16, int(f[2], 0))
open(dst, 'wb').write(data)
)";

// The PLT address of each PLT relocation: the entry whose indirect jump
// goes through the relocation's GOT slot.  With SKIP_FIRST the first
// relocation gets none.
bool skip_first_entry = false;

// Works as the callback that finds PLT addresses for the synthetic symbols: one address per
// relocation, in relocation order, in a malloc'ed array that passes to the caller. Null reports
// failure.
kel_vma *plt_entries(kel *obj, kel_symbol **, kel_section *plt,
                     kel_section *relplt) {
  // The record size must not be zero, since it divides the section size. The entsize_zero case
  // therefore relies on the table being turned down before this callback is reached.
  const uint64_t entsize = kel_elf_section_data_of(relplt)->this_hdr.sh_entsize;
  const uint64_t count = relplt->size / entsize;
  auto *addrs = static_cast<kel_vma *>(malloc(count * sizeof(kel_vma)));
  uint8_t *contents = nullptr;
  if (addrs == nullptr || !kel_malloc_and_get_section(obj, plt, &contents)) {
    free(addrs);
    return nullptr;
  }
  for (uint64_t i = 0; i < count; ++i) {
    // All bits set marks a relocation without a PLT entry. It stays unless a matching jump is
    // found, and no symbol is made for it.
    addrs[i] = ~kel_vma{0};
    if (skip_first_entry && i == 0) continue;
    // The relocation's address is the GOT slot it fills, which is also the slot its PLT entry
    // jumps through. That link pairs the two without assuming equal order.
    const kel_vma slot = relplt->input_relocs[i].address;
    // Starting at 16 steps over the PLT header, and the bound keeps a whole 16-byte entry, and so
    // the 6 bytes read from it, inside the section.
    for (uint64_t off = 16; off + 16 <= plt->size; off += 16) {
      // These two bytes open an x86-64 indirect jump through a RIP-relative address; an entry that
      // starts otherwise is passed over.
      if (contents[off] != 0xff || contents[off + 1] != 0x25) continue;
      int32_t disp;
      // The displacement sits at an unaligned offset, so it is copied out instead of being read
      // through a cast pointer.
      memcpy(&disp, contents + off + 2, 4);
      // The displacement counts from the end of the 6-byte jump. With the PLT at 0x1000 and off 16
      // the jump ends at 0x1016, and a displacement of 0x2002 names slot 0x3018.
      if (plt->vma + off + 6 + static_cast<int64_t>(disp) == slot)
        addrs[i] = plt->vma + off;
    }
  }
  free(contents);
  return addrs;
}

// One shared library is linked for the suite. It calls two undefined functions and one exported
// indirect function through the PLT, which gives three entries to name.
class IfuncSynthetic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assemble("caller.o", caller_src);
    run_ok("ld.lld -shared caller.o -o libcaller.so");
    ASSERT_FALSE(
        kel_test::write_text("patch-relplt.py", relplt_patcher).empty());
  }

  // The "<name@plt>" labels of FILE's ".plt" and their addresses.
  static std::map<std::string, uint64_t> objdump_labels(const std::string &file) {
    std::map<std::string, uint64_t> labels;
    std::istringstream in(
        run_output("llvm-objdump -d --section=.plt " + file));
    std::string line;
    while (std::getline(in, line)) {
      // The colon after the bracket picks out the line that starts an entry; a mention of the same
      // label inside an instruction's operand has none.
      const size_t lt = line.find(" <"), gt = line.find("@plt>:");
      if (lt == std::string::npos || gt == std::string::npos) continue;
      // In "0000000000001340 <ifn@plt>:" lt is 16 and gt is 21, so 7 characters from 18 give
      // "ifn@plt", and the text before lt is the address in hexadecimal.
      labels[line.substr(lt + 2, gt + 4 - lt - 2)] =
          std::stoull(line.substr(0, lt), nullptr, 16);
    }
    return labels;
  }

  // The synthetic symbols of FILE: name -> address; COUNT the answer.
  static std::map<std::string, uint64_t> synthetic(const std::string &file,
                                                   long *count,
                                                   int64_t entsize = -1) {
    std::map<std::string, uint64_t> out;
    object_ptr obj = kel_test::open_object(path(file));
    EXPECT_NE(obj, nullptr);
    if (obj == nullptr) return out;
    // The reader refuses such records in the file: the header is changed
    // once the object is open.
    kel_section *relplt = kel_get_section_by_name(obj.get(), ".rela.plt");
    // The default of -1 leaves the header as read, while 0 is a real value to set, hence the test
    // for a non-negative size.
    if (entsize >= 0 && relplt != nullptr)
      kel_elf_section_data_of(relplt)->this_hdr.sh_entsize =
          static_cast<uint64_t>(entsize);
    // An early return here leaves the caller's count untouched, so callers give it a starting
    // value that differs from the result they expect.
    const long bytes = obj->target->get_dynamic_symtab_upper_bound(obj.get());
    if (bytes <= 0) return out;
    // The bound is in bytes, and dividing by the pointer size turns it into a number of slots.
    std::vector<kel_symbol *> dynsyms(static_cast<size_t>(bytes) /
                                      sizeof(kel_symbol *));
    const long dyncount =
        obj->target->canonicalize_dynamic_symtab(obj.get(), dynsyms.data());
    kel_section *plt = kel_get_section_by_name(obj.get(), ".plt");
    // A junk non-null value goes in, so finding null later proves the call cleared the pointer
    // itself.
    kel_symbol *syms = reinterpret_cast<kel_symbol *>(1);
    *count = _kel_elf_ifunc_get_synthetic_symtab(obj.get(), 0, nullptr,
                                                 dyncount, dynsyms.data(),
                                                 &syms, plt, plt_entries);
    // A count of zero or below skips the loop, so the junk pointer is never followed.
    for (long i = 0; i < *count; ++i) {
      EXPECT_NE(syms[i].flags & KEL_SYM_SYNTHETIC, 0u);
      EXPECT_EQ(syms[i].section, plt);
      // A symbol's value is relative to its section; adding the section address makes it
      // comparable with the disassembler's labels. Equal names would share one map slot, which is
      // why the count is checked separately.
      out[syms[i].name] = syms[i].value + plt->vma;
    }
    if (*count <= 0) {
      EXPECT_EQ(syms, nullptr);
    }
    // The names were copied into the map above, so the symbol array can go. When there are no
    // symbols null is freed instead, which does nothing.
    free(*count > 0 ? syms : nullptr);
    return out;
  }
};

TEST_F(IfuncSynthetic, MatchObjdumpLabels) {
  const std::map<std::string, uint64_t> expected =
      objdump_labels("libcaller.so");
  // Guards against an empty pass: if the label parsing found nothing, two empty maps would compare
  // equal.
  ASSERT_EQ(expected.size(), 3u);
  ASSERT_EQ(expected.count("ifn@plt"), 1u);
  long count = 0;
  EXPECT_EQ(synthetic("libcaller.so", &count), expected);
  EXPECT_EQ(count, 3);
}

TEST_F(IfuncSynthetic, AddendAndMissingEntries) {
  // Only the first record's addend changes, so the PLT code and its addresses stay those of the
  // unpatched library, whose labels serve as the reference.
  run_ok("python3 patch-relplt.py libcaller.so addend.so addend:0:0x10");
  std::map<std::string, uint64_t> expected = objdump_labels("libcaller.so");
  object_ptr obj = kel_test::open_object(path("libcaller.so"));
  ASSERT_NE(obj, nullptr);
  // The first record's target, as llvm-readelf names it.
  const std::string relocs = run_output("llvm-readelf -r libcaller.so");
  // Reading from the type word onwards skips the offset and info columns, leaving type, value and
  // symbol name as the next three words.
  const size_t at = relocs.find("R_X86_64_JUMP_SLOT");
  ASSERT_NE(at, std::string::npos);
  std::istringstream first(relocs.substr(at));
  std::string type, value, name;
  first >> type >> value >> name;
  const auto it = expected.find(name + "@plt");
  ASSERT_NE(it, expected.end());
  const uint64_t addr = it->second;
  // The map without the first record's symbol serves twice: as the base for the renamed one, and
  // as the full expectation when that record has no PLT entry.
  expected.erase(it);
  std::map<std::string, uint64_t> with_addend = expected;
  // A non-zero addend shows up between the name and the suffix in hexadecimal, while the address
  // stays the same.
  with_addend[name + "+0x10@plt"] = addr;

  long count = 0;
  EXPECT_EQ(synthetic("addend.so", &count), with_addend);
  EXPECT_EQ(count, 3);

  // The switch is global to the file because the callback has no parameter for it. It must be
  // cleared again before any other test uses the callback.
  skip_first_entry = true;
  EXPECT_EQ(synthetic("libcaller.so", &count), expected);
  skip_first_entry = false;
  // Three relocations minus the one without an address leave two; the skipped one may not be
  // counted or leave a gap in the array.
  EXPECT_EQ(count, 2);
}

// A row damages the table in the file, through the patch script, or in memory after opening,
// through the record size.
struct relplt_case {
  const char *name;
  const char *ops;  // file patches
  int64_t entsize;  // the record size set after opening, or -1
};

class IfuncSyntheticDamaged : public IfuncSynthetic,
                              public ::testing::WithParamInterface<relplt_case> {};

TEST_P(IfuncSyntheticDamaged, NoSymbols) {
  const relplt_case &c = GetParam();
  const std::string out = std::string("relplt-") + c.name + ".so";
  // With no operations the script writes an unchanged copy, and the damage then comes from the
  // size set later.
  run_ok("python3 patch-relplt.py libcaller.so " + out + " " + c.ops);
  // -5 is a value the call should not produce, so a final 0 shows that it ran and was not cut off
  // by an early return.
  long count = -5;
  EXPECT_TRUE(synthetic(out, &count, c.entsize).empty());
  EXPECT_EQ(count, 0);
}

// The sizes 0, 17 and 16 all differ from the 24 bytes of a record with addend; 16 is the size of
// one without. The last row instead links the relocations to section 0 and not to the dynamic
// symbols.
INSTANTIATE_TEST_SUITE_P(
    Table, IfuncSyntheticDamaged,
    ::testing::Values(relplt_case{"entsize_zero", "", 0},
                      relplt_case{"entsize_odd", "", 17},
                      relplt_case{"entsize_rel", "", 16},
                      relplt_case{"linked_elsewhere", "link:0", -1}),
    kel_test::param_name{});

TEST_F(IfuncSynthetic, RelocatableObjectsHaveNone) {
  object_ptr obj = kel_test::open_object(path("caller.o"));
  ASSERT_NE(obj, nullptr);
  kel_symbol *syms = nullptr;
  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  // The count claims one dynamic symbol but the array is null, so the call has to give its answer
  // of 0 from the kind of object before reading any symbol. ".text" merely fills the place of the
  // PLT.
  EXPECT_EQ(_kel_elf_ifunc_get_synthetic_symtab(obj.get(), 0, nullptr, 1,
                                                nullptr, &syms, text,
                                                plt_entries),
            0);
  EXPECT_EQ(syms, nullptr);
}

}  // namespace
