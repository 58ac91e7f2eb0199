// Linking damaged and unusual pei objects: small clang, llvm-mc and
// yaml2obj objects converted by obj2pei.py, then patched, each with the
// outcome of its link (the report it must give, or what a link that
// succeeds must hold).  No input may crash, hang or end the process.

#include <algorithm>
#include <cinttypes>
#include <functional>

#include "kel/coff-link.h"
#include "pe-link-fixture.h"
#include "support.h"
#include "tests/common/reports.h"

// The sanitizer allocator's count of live heap bytes, where there is one.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using namespace pe_test;

// Ends in a space so that file names can be appended directly; the quotes keep a source path with
// spaces one shell word.
const std::string obj2pei = "python3 '" KEL_SOURCE_DIR "/tests/coff/obj2pei.py' ";

// ---- Fixtures ----

// How an input is made: C through clang, assembly through llvm-mc, or
// yaml2obj; always for x86-64, converted to a pei object.
enum class tool { c, mc, yaml };

// The text is a borrowed pointer: a generated source, such as kChain, must outlive the table that
// names it.
struct source {
  tool how;
  const char *text;
};

// Makes NAME.pei from SRC; false on failure.
bool make(const std::string &name, const source &src) {
  // The extension must match the one in the command chosen below, since the tool opens the file by
  // that name.
  const char *ext = src.how == tool::c ? ".c" : src.how == tool::mc ? ".s" : ".yaml";
  {
    // The inner block closes the stream, so the text is on disk before a tool is started on it.
    std::ofstream f(path(name + ext));
    f << src.text;
  }
  // Each command stops after "-o ", and the shared tail adds NAME.obj.
  std::string cmd;
  switch (src.how) {
    case tool::c:
      cmd = "clang --target=x86_64-pc-windows-msvc -fno-addrsig -O1 -c " + name + ".c -o ";
      break;
    case tool::mc:
      cmd = "llvm-mc -triple x86_64-pc-windows-msvc -filetype=obj " + name + ".s -o ";
      break;
    case tool::yaml:
      cmd = "yaml2obj " + name + ".yaml -o ";
      break;
  }
  // The conversion runs only after the first tool succeeded, so an object left by an earlier run
  // is not converted by mistake.
  return run(cmd + name + ".obj") && run(obj2pei + name + ".obj " + name + ".pei");
}

// The COFF headers of a pei object start after the DOS header and the
// signature.
constexpr size_t kCoff = 132;

// The file offset of the header of section NAME, or 0.
size_t section_header(const std::vector<uint8_t> &b, const char *name) {
  // The section table follows the 20-byte file header and the optional header, whose size is at
  // offset 16. With no optional header the second section's header is at 132 + 20 + 40 = 192, so 0
  // can never be a real result.
  const unsigned nsec = get<uint16_t>(b, kCoff + 2);
  const unsigned opt = get<uint16_t>(b, kCoff + 16);
  for (unsigned i = 0; i < nsec; ++i) {
    const size_t h = kCoff + 20 + opt + 40 * i;
    // A name of exactly 8 characters, such as .drectve, has no terminating zero in the header,
    // hence the bounded compare. at() throws if the table runs past the buffer.
    if (std::strncmp(reinterpret_cast<const char *>(&b.at(h)), name, 8) == 0) return h;
  }
  return 0;
}

using patch_fn = bool (*)(std::vector<uint8_t> &);

// The first relocation of .text names the entry just past the table.
bool index_equal_to_count(std::vector<uint8_t> &b) {
  const size_t h = section_header(b, ".text");
  // Without a relocation the write below would land on unrelated bytes; returning false fails the
  // test instead.
  if (h == 0 || get<uint16_t>(b, h + 32) == 0) return false;
  // A relocation's symbol index is 4 bytes into the record. Valid indexes run from 0 to count - 1,
  // so in a table of 12 entries the value written, 12, is the smallest bad one.
  put<uint32_t>(b, get<uint32_t>(b, h + 24) + 4, get<uint32_t>(b, kCoff + 12));
  return true;
}

// .text claims more relocation records than the file holds.
bool reloc_count_beyond_file(std::vector<uint8_t> &b) {
  const size_t h = section_header(b, ".text");
  if (h == 0) return false;
  // 0xfff0 is 65520 records; at 10 bytes each they would take 655200 bytes, far more than these
  // small objects hold.
  put<uint16_t>(b, h + 32, 0xfff0);
  return true;
}

// .data claims 256 MB of contents.
bool contents_beyond_file(std::vector<uint8_t> &b) {
  const size_t h = section_header(b, ".data");
  if (h == 0) return false;
  // Only the size changes. The file offset of the contents stays valid, so the range starts inside
  // the file and ends outside it.
  put<uint32_t>(b, h + 16, 0x10000000);
  return true;
}

// .drectve claims 4 GB.
bool drectve_beyond_file(std::vector<uint8_t> &b) {
  const size_t h = section_header(b, ".drectve");
  if (h == 0) return false;
  // This is 2^32 - 19, so a 32-bit sum of offset and size wraps: contents at offset 300 would seem
  // to end at 281, inside the file. A bounds check has to survive that.
  put<uint32_t>(b, h + 16, 0xffffffed);
  return true;
}

// .bss is 1 GB.
bool huge_bss(std::vector<uint8_t> &b) {
  const size_t h = section_header(b, ".bss");
  if (h == 0) return false;
  // In an object the size field of .bss is its memory size, with no bytes in the file behind it,
  // so this stays a well-formed input.
  put<uint32_t>(b, h + 16, 0x40000000);
  return true;
}

// Index 0 is a real symbol, so "not found" needs a value outside the table, unlike in
// section_header.
constexpr size_t kNone = ~size_t{0};

// The symbol-table index of the first symbol named NAME (short names
// only), or kNone.
size_t symbol_named(const std::vector<uint8_t> &b, const char *name) {
  const uint32_t at = get<uint32_t>(b, kCoff + 8);
  const uint32_t n = get<uint32_t>(b, kCoff + 12);
  for (uint32_t i = 0; i < n; ++i) {
    // Symbol and auxiliary entries are both 18 bytes and share one numbering.
    const size_t s = at + 18 * i;
    if (std::strncmp(reinterpret_cast<const char *>(&b.at(s)), name, 8) == 0) return i;
    // Byte 17 is the number of auxiliary entries. They are skipped here but still counted in the
    // index: in kTagsAgain "pair" is 1, its auxiliary entry is 2 and "a" is 3.
    i += b.at(s + 17);
  }
  return kNone;
}

// The end index in the aux entry of tag "pair" (at offset 12 of the aux).
bool set_tag_end(std::vector<uint8_t> &b, uint32_t end) {
  const size_t i = symbol_named(b, "pair");
  if (i == kNone) return false;
  // The auxiliary entry directly follows its symbol. For "pair" at index 1 the field is at table +
  // 18 * 2 + 12, which is 48 bytes into the table.
  put<uint32_t>(b, get<uint32_t>(b, kCoff + 8) + 18 * (i + 1) + 12, end);
  return true;
}
// The table of kTagsAgain has seven entries, so a walk that trusted this end would run far past
// it.
bool tag_end_beyond_count(std::vector<uint8_t> &b) { return set_tag_end(b, 0xffff); }
// An end index equal to the tag's own index.
bool tag_end_before_tag(std::vector<uint8_t> &b) { return set_tag_end(b, 1); }

// ---- The link ----

struct outcome {
  // Stays false when the link stops early. After a successful final link it takes the result of
  // closing the output, so a failure while closing counts too.
  bool linked = false;
  std::vector<std::string> reports;
  // A copy, because the output that owns the original is closed before the outcome is returned.
  pe_opthdr header{};
  // Addresses include the image base, so a check against a header field that is relative must
  // subtract it.
  std::map<std::string, kel_vma> symbols;  // defined globals, by address
  size_t peak_during_link = 0;             // live heap bytes, when known
  uint32_t input_flags_data = 0;           // flags of the first input's .data
  size_t sections_collected = 0;          // non-empty ones
};

// on_undefined has no parameter for the test's own data, so it finds the outcome through this
// pointer. It refers to a local of link_files and is valid only while that call runs.
outcome *current = nullptr;

// Serves as the point at which memory is measured: kBss refers to a symbol that nothing defines,
// which brings the linker here in the middle of a link. The weak counter is null without a
// sanitizer and has to be tested first. Nothing is recorded as an error, and huge_bss expects its
// link to succeed.
void on_undefined(kel_link_info *, const char *, kel *, kel_section *, kel_vma, bool) {
  if (__sanitizer_get_current_allocated_bytes != nullptr)
    current->peak_during_link =
        std::max(current->peak_during_link, __sanitizer_get_current_allocated_bytes());
}

// ".text$c12" gives ".text"; a name without '$' is its own group.
std::string group_of(const char *name) {
  const char *d = std::strchr(name, '$');
  return d != nullptr ? std::string(name, d) : std::string(name);
}

struct link_options {
  bool gc = false;
};

// Links the pei objects FILES into out.exe: duplicates decided, symbols
// added, unused sections collected when asked, the sections laid out by
// group from RVA 0x1000 and the final link run.
outcome link_files(const std::vector<std::string> &files, const link_options &opt) {
  outcome r;
  // Must be set before the linker can call on_undefined.
  current = &r;
  kel_test::captured_reports reports;
  kel_link_callbacks callbacks{};
  callbacks.undefined_symbol = on_undefined;
  // Overflows and duplicate definitions are not what these cases test. Empty functions give the
  // linker something to call and add nothing to the reports.
  callbacks.reloc_overflow = [](kel_link_info *, kel_link_hash_entry *, const char *,
                                const char *, kel_vma, kel *, kel_section *, kel_vma) {};
  callbacks.multiple_definition = [](kel_link_info *, kel_link_hash_entry *, kel *,
                                     kel_section *, kel_vma) {};
  kel *out = kel_openw(path("out.exe").c_str(), "pei-x86-64");
  if (out == nullptr || !kel_set_format(out, kel_format_object)) return r;
  kel_link_info info{};
  info.output = out;
  info.callbacks = &callbacks;
  info.keep_memory = 1;
  // The tail is the address of the pointer that the next input goes into, at first the list head
  // itself, so appending needs no special case for an empty list.
  info.inputs_tail = &info.inputs;
  info.link_hash = out->target->link_hash_table_create(out);
  std::vector<kel *> inputs;
  // The common exit for every later path. It reads the header, symbols and section flags first,
  // because they belong to the output and the inputs, and then closes both. It must therefore run
  // exactly once, as the last step.
  auto finish = [&](bool linked) {
    r.linked = linked;
    kel_pe_object_data *pe = out != nullptr ? kel_pe_data(out) : nullptr;
    if (pe != nullptr) r.header = pe->pe_opthdr;
    kel_link_hash_traverse(
        info.link_hash,
        [](kel_link_hash_entry *h, void *data) {
          // The address is the value within the input section, plus that section's place in its
          // output section, plus the output section's address. Symbols that were never laid out
          // have no output section and are left out.
          if (h->type == kel_link_hash_defined && h->u.def.section->output_section != nullptr)
            (*static_cast<std::map<std::string, kel_vma> *>(data))[h->root.string] =
                h->u.def.value + h->u.def.section->output_offset +
                h->u.def.section->output_section->vma;
          return true;
        },
        &r.symbols);
    if (!inputs.empty())
      if (kel_section *d = kel_get_section_by_name(inputs[0], ".data"))
        r.input_flags_data = d->flags;
    // The ALLOC test leaves out sections that take no place in the image. The size test leaves out
    // the empty standard sections an assembler adds by itself, which would otherwise spoil the
    // exact count in gc_long_chain.
    for (kel *in : inputs)
      for (kel_section *s = in->first_section; s != nullptr; s = s->next)
        if ((s->flags & KEL_SEC_EXCLUDE) != 0 && (s->flags & KEL_SEC_ALLOC) != 0 && s->size != 0)
          ++r.sections_collected;
    if (linked) {
      // Closing finishes the output file, so its result replaces the one passed in.
      r.linked = kel_close(out);
    } else {
      // After a failure the hash table is destroyed here, and the output is then closed by the
      // call meant for a file that is not to be completed.
      if (out->link.hash != nullptr && out->link.hash->destroy != nullptr)
        out->link.hash->destroy(out);
      kel_close_all_done(out);
    }
    for (kel *in : inputs) kel_close(in);
    kel_section_already_linked_table_free();
    // Read after the closes, so that reports given while closing are included.
    r.reports = kel_test::captured_reports::lines();
    return r;
  };
  if (info.link_hash == nullptr || !kel_section_already_linked_table_init() ||
      !out->target->set_arch_mach(out, kel_arch_i386, kel_mach_x86_64))
    return finish(false);
  for (const std::string &file : files) {
    kel *in = kel_openr(path(file).c_str(), nullptr);
    if (in == nullptr || !kel_check_format(in, kel_format_object)) {
      // This input is not yet in the list that finish closes, so it has to be closed here.
      if (in != nullptr) kel_close(in);
      return finish(false);
    }
    // Recorded before the next step that can fail, so that finish closes it on every later path.
    inputs.push_back(in);
    *info.inputs_tail = in;
    info.inputs_tail = &in->link.next_input;
    // Decides which duplicate sections are dropped. This comes before the symbols are added, so
    // that symbols of a dropped section can be treated accordingly.
    for (kel_section *s = in->first_section; s != nullptr; s = s->next)
      out->target->section_already_linked(in, s, &info);
    if (!out->target->link_add_symbols(in, &info)) return finish(false);
  }
  // Declared outside the if because info keeps its address until the final link. It is a chain of
  // one name, the entry point from which the used sections are marked.
  kel_sym_chain root{nullptr, "mainCRTStartup"};
  if (opt.gc) {
    info.gc_keep_symbols = &root;
    if (!out->target->gc_sections(out, &info)) return finish(false);
  }
  const kel_vma base = 0x140000000;
  // Fields are set one by one because the embedded commands may already have put stack and heap
  // sizes in this header; clearing the whole structure would lose them.
  pe_opthdr &o = kel_pe_data(out)->pe_opthdr;
  o.ImageBase = base;
  o.SectionAlignment = 0x1000;
  o.FileAlignment = 0x200;
  o.MajorSubsystemVersion = 6;
  o.Subsystem = 3;
  out->flags |= KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED;
  // .bss comes last, so the 1 GB one in huge_bss pushes no other section out of reach of 32-bit
  // relative references.
  const char *const order[] = {".text", ".rdata", ".data", ".pdata", ".xdata", ".idata", ".rsrc", ".bss"};
  kel_vma dot = base + 0x1000;
  for (const std::string g : order) {
    // Takes sections that were neither dropped nor already given an output section, in input
    // order.
    std::vector<kel_section *> members;
    for (kel *in : inputs)
      for (kel_section *s = in->first_section; s != nullptr; s = s->next)
        if ((s->flags & KEL_SEC_EXCLUDE) == 0 && s->output_section == nullptr &&
            group_of(s->name) == g)
          members.push_back(s);
    if (members.empty()) continue;
    // Sorting by full name puts .idata$2 before .idata$4 and so on, which the directory sizes
    // depend on. Stability keeps sections of equal name in input order. The order is textual:
    // .text$c10 comes before .text$c2.
    std::stable_sort(members.begin(), members.end(), [](kel_section *a, kel_section *b) {
      return std::strcmp(a->name, b->name) < 0;
    });
    // Output section names stay the caller's: these live in the output's pool.
    char *name = static_cast<char *>(kel_alloc(out, g.size() + 1));
    if (name == nullptr) return finish(false);
    // g ends with this round of the loop while the section keeps its name, so the bytes are
    // copied, terminator included.
    std::memcpy(name, g.c_str(), g.size() + 1);
    kel_section *os = pe_link_fixture::place_members(
        out, name, dot, members,
        KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS | KEL_SEC_CODE | KEL_SEC_DATA |
            KEL_SEC_READONLY);
    if (os == nullptr) return finish(false);
    // Rounds up to the section alignment set above. A section of 0x1234 bytes at 0x140001000 ends
    // at 0x140002234, and the next starts at 0x140003000. An empty one leaves dot where it was.
    dot = (dot + os->size + 0xfff) & ~kel_vma{0xfff};
  }
  // Sections outside the groups, such as .drectve, and the excluded ones get the absolute section,
  // so that no output_section is null in the final link.
  for (kel *in : inputs)
    for (kel_section *s = in->first_section; s != nullptr; s = s->next)
      if (s->output_section == nullptr) s->output_section = kel_abs_section_ptr;
  return finish(out->target->final_link(out, &info));
}

// ---- The table ----

const char kMain[] = R"(
int helper(int);
int (*table[2])(int) = {helper, 0};
const char *msg = "hi there";
int mainCRTStartup(void) { return table[0](3) + helper(4) + msg[1]; }
)";
const char kHelper[] = "int helper(int x) { return x * 2 + 1; }\n";

// big gives the object its .bss section, and missing_value is left undefined so that on_undefined
// is called.
const char kBss[] = R"(
char big[16];
extern int missing_value;
int mainCRTStartup(void) { return big[3] + missing_value; }
)";

// Nothing follows the last directive, so .pdata exists with size 0: its group has a member but no
// entry to sort or point at.
const char kEmptyPdata[] = R"(
  .text
  .globl mainCRTStartup
mainCRTStartup:
  ret
  .section .pdata,"dr"
)";

// A resource directory without entries, and one claiming 0xffff entries.
const char kRsrcEmpty[] = R"(
  .text
  .globl mainCRTStartup
mainCRTStartup:
  ret
  .section .rsrc,"dr"
  .long 0, 0
  .short 0, 0, 0, 0
  .long 0, 0
)";
// The same empty directory without an entry point, since the first input supplies that. With both
// counts zero, the merge has no entries to compare.
const char kRsrcEmptyAgain[] = R"(
  .section .rsrc,"dr"
  .long 0, 0
  .short 0, 0, 0, 0
  .long 0, 0
)";
// The last short claims 65535 entries of 8 bytes, but one is present. Its high bit marks a
// subdirectory, at offset 0x18 = 24: the 16-byte header plus that one entry, which is exactly the
// end of the section.
const char kRsrcCorrupt[] = R"(
  .section .rsrc,"dr"
  .long 0, 0
  .short 0, 0, 0, 0xffff
  .long 1, 0x80000018
)";

// Embedded commands ending at the end of the section, without a zero.
const char kDrectveOpenAttr[] = R"(
  .section .drectve,"yn"
  .ascii "-stack 0x100000,0x3000 -attr .data"
  .data
  .long 5
  .text
  .globl mainCRTStartup
mainCRTStartup:
  ret
)";
// The attribute command is complete and must take effect. The number after it stops at its prefix,
// with no digit before the section ends.
const char kDrectveOpenHeap[] = R"(
  .section .drectve,"yn"
  .ascii "-attr .data RW -heap 0x"
  .data
  .long 5
  .text
  .globl mainCRTStartup
mainCRTStartup:
  ret
)";

// The import directories from the grouped import sections.
const char kIdata[] = R"(
  .text
  .globl mainCRTStartup
mainCRTStartup:
  ret
  .section .idata$2,"dw"
  .globl ".idata$2"
".idata$2":
  .space 20
  .section .idata$4,"dw"
  .globl ".idata$4"
".idata$4":
  .quad 0
  .section .idata$5,"dw"
  .globl ".idata$5"
".idata$5":
  .quad 0
  .section .idata$6,"dw"
  .globl ".idata$6"
".idata$6":
  .quad 0
)";

// A SECREL32 against a static symbol whose section number names no
// section.
const char kSecrelNoSection[] = R"(--- !COFF
header:
  Machine:         IMAGE_FILE_MACHINE_AMD64
  Characteristics: [  ]
sections:
  - Name:            .text
    Characteristics: [ IMAGE_SCN_CNT_CODE, IMAGE_SCN_MEM_EXECUTE, IMAGE_SCN_MEM_READ ]
    Alignment:       16
    SectionData:     C3000000000000000000000000000000
    Relocations:
      - VirtualAddress:  4
        SymbolName:      lost
        Type:            IMAGE_REL_AMD64_SECREL
symbols:
  - Name:            mainCRTStartup
    Value:           0
    SectionNumber:   1
    SimpleType:      IMAGE_SYM_TYPE_NULL
    ComplexType:     IMAGE_SYM_DTYPE_FUNCTION
    StorageClass:    IMAGE_SYM_CLASS_EXTERNAL
  - Name:            lost
    Value:           8
    SectionNumber:   9
    SimpleType:      IMAGE_SYM_TYPE_NULL
    ComplexType:     IMAGE_SYM_DTYPE_NULL
    StorageClass:    IMAGE_SYM_CLASS_STATIC
)";

// A structure tag with two members, its end index at the aux's offset 12.
const char kTags[] = R"(--- !COFF
header:
  Machine:         IMAGE_FILE_MACHINE_AMD64
  Characteristics: [  ]
sections:
  - Name:            .text
    Characteristics: [ IMAGE_SCN_CNT_CODE, IMAGE_SCN_MEM_EXECUTE, IMAGE_SCN_MEM_READ ]
    Alignment:       16
    SectionData:     C3
symbols:
  - Name:            pair
    Value:           0
    SectionNumber:   -2
    SimpleType:      IMAGE_SYM_TYPE_STRUCT
    ComplexType:     IMAGE_SYM_DTYPE_NULL
    StorageClass:    IMAGE_SYM_CLASS_STRUCT_TAG
    FunctionDefinition:
      TagIndex:        0
      TotalSize:       8
      PointerToLinenumber: 0
      PointerToNextFunction: 6
  - Name:            a
    Value:           0
    SectionNumber:   -1
    SimpleType:      IMAGE_SYM_TYPE_INT
    ComplexType:     IMAGE_SYM_DTYPE_NULL
    StorageClass:    IMAGE_SYM_CLASS_MEMBER_OF_STRUCT
  - Name:            b
    Value:           4
    SectionNumber:   -1
    SimpleType:      IMAGE_SYM_TYPE_INT
    ComplexType:     IMAGE_SYM_DTYPE_NULL
    StorageClass:    IMAGE_SYM_CLASS_MEMBER_OF_STRUCT
  - Name:            .eos
    Value:           8
    SectionNumber:   -1
    SimpleType:      IMAGE_SYM_TYPE_NULL
    ComplexType:     IMAGE_SYM_DTYPE_NULL
    StorageClass:    IMAGE_SYM_CLASS_END_OF_STRUCT
    FunctionDefinition:
      TagIndex:        0
      TotalSize:       8
      PointerToLinenumber: 0
      PointerToNextFunction: 0
  - Name:            mainCRTStartup
    Value:           0
    SectionNumber:   1
    SimpleType:      IMAGE_SYM_TYPE_NULL
    ComplexType:     IMAGE_SYM_DTYPE_FUNCTION
    StorageClass:    IMAGE_SYM_CLASS_EXTERNAL
)";
// The same tag as in kTags, but "filler" moves it from index 0 to 1 and its end from 6 to 7. The
// two can thus be found identical only if indexes are not compared as they stand.
// tag_end_before_tag relies on index 1.
const char kTagsAgain[] = R"(--- !COFF
header:
  Machine:         IMAGE_FILE_MACHINE_AMD64
  Characteristics: [  ]
sections:
  - Name:            .data
    Characteristics: [ IMAGE_SCN_CNT_INITIALIZED_DATA, IMAGE_SCN_MEM_READ, IMAGE_SCN_MEM_WRITE ]
    Alignment:       4
    SectionData:     '00000000'
symbols:
  - Name:            filler
    Value:           0
    SectionNumber:   1
    SimpleType:      IMAGE_SYM_TYPE_NULL
    ComplexType:     IMAGE_SYM_DTYPE_NULL
    StorageClass:    IMAGE_SYM_CLASS_STATIC
  - Name:            pair
    Value:           0
    SectionNumber:   -2
    SimpleType:      IMAGE_SYM_TYPE_STRUCT
    ComplexType:     IMAGE_SYM_DTYPE_NULL
    StorageClass:    IMAGE_SYM_CLASS_STRUCT_TAG
    FunctionDefinition:
      TagIndex:        0
      TotalSize:       8
      PointerToLinenumber: 0
      PointerToNextFunction: 7
  - Name:            a
    Value:           0
    SectionNumber:   -1
    SimpleType:      IMAGE_SYM_TYPE_INT
    ComplexType:     IMAGE_SYM_DTYPE_NULL
    StorageClass:    IMAGE_SYM_CLASS_MEMBER_OF_STRUCT
  - Name:            b
    Value:           4
    SectionNumber:   -1
    SimpleType:      IMAGE_SYM_TYPE_INT
    ComplexType:     IMAGE_SYM_DTYPE_NULL
    StorageClass:    IMAGE_SYM_CLASS_MEMBER_OF_STRUCT
  - Name:            .eos
    Value:           8
    SectionNumber:   -1
    SimpleType:      IMAGE_SYM_TYPE_NULL
    ComplexType:     IMAGE_SYM_DTYPE_NULL
    StorageClass:    IMAGE_SYM_CLASS_END_OF_STRUCT
    FunctionDefinition:
      TagIndex:        0
      TotalSize:       8
      PointerToLinenumber: 0
      PointerToNextFunction: 0
)";

// A chain of N code sections, each calling the function of the next,
// from mainCRTStartup on, and one section nothing reaches.
std::string chain(int n) {
  // No symbol refers to this section, so it is the one that collection must drop.
  std::string s = "  .section .text$u,\"xr\"\nunused:\n  ret\n";
  for (int i = 0; i < n; ++i) {
    const std::string f = i == 0 ? "mainCRTStartup" : "f" + std::to_string(i);
    // A section of its own for each function makes every jump a relocation between sections, which
    // is what marking follows. chain(3) gives mainCRTStartup jumping to f1, f1 to f2, and f2
    // returning.
    s += "  .section .text$c" + std::to_string(i) + ",\"xr\"\n  .globl " + f + "\n" + f + ":\n";
    s += i + 1 < n ? "  jmp f" + std::to_string(i + 1) + "\n" : "  ret\n";
  }
  return s;
}
// kCases keeps a pointer into this string, so it must stand before the table, to be constructed
// first, and must never change.
const std::string kChain = chain(30000);

// How often the tag "pair" is in the output's symbol table.
size_t tags_written() {
  // Reads the file that the latest link left, so it is meaningful only after link_files has closed
  // it. The line break in the searched text keeps longer names that begin with "pair" from
  // counting.
  const std::string s = output_of("llvm-readobj --symbols out.exe");
  size_t n = 0;
  for (size_t at = s.find("Name: pair\n"); at != std::string::npos;
       at = s.find("Name: pair\n", at + 1))
    ++n;
  return n;
}

using check_fn = void (*)(const outcome &);

// The patch works on the bytes of the converted object, not on the source text.
struct input_spec {
  source src;
  patch_fn patch;  // null: as made
};

struct malformed_case {
  // Becomes part of file names and of the test's name, so it must be unique and hold only letters,
  // digits and underscores.
  const char *name;
  std::vector<input_spec> inputs;
  link_options options;
  bool links;
  const char *report;  // a report the link must give (its format text), or null
  check_fn check;      // what a link must hold, or null
};

// A report is matched by any part of its text before formatting, which is why the table holds
// marks such as %ld and %B.
bool has_report(const outcome &r, const char *text) {
  return std::any_of(r.reports.begin(), r.reports.end(), [&](const std::string &s) {
    return s.find(text) != std::string::npos;
  });
}

// Cases that must fail name a report, and the checks belong to cases that must link. Where both
// are null, succeeding is the whole test.
const malformed_case kCases[] = {
    {"symbol_index_equal_to_count",
     {{{tool::c, kMain}, index_equal_to_count}, {{tool::c, kHelper}, nullptr}},
     {},
     false,
     "illegal symbol index %ld in relocs",
     nullptr},
    {"relocation_count_beyond_file",
     {{{tool::c, kMain}, reloc_count_beyond_file}, {{tool::c, kHelper}, nullptr}},
     {},
     false,
     "lie beyond the end of the file",
     nullptr},
    {"contents_beyond_file",
     {{{tool::c, kMain}, contents_beyond_file}, {{tool::c, kHelper}, nullptr}},
     {},
     false,
     "lie beyond the end of the file",
     nullptr},
    // Buffers are sized from sections with contents: a 1 GB .bss costs
    // no memory.
    {"huge_bss",
     {{{tool::c, kBss}, huge_bss}},
     {},
     true,
     nullptr,
     [](const outcome &r) { EXPECT_LT(r.peak_during_link, size_t{64} << 20); }},
    // Marking follows a chain of 30 000 sections without taking stack
    // for each.
    {"gc_long_chain",
     {{{tool::mc, kChain.c_str()}, nullptr}},
     {true},
     true,
     nullptr,
     [](const outcome &r) { EXPECT_EQ(r.sections_collected, 1u); }},
    {"empty_pdata", {{{tool::mc, kEmptyPdata}, nullptr}}, {}, true, nullptr, nullptr},
    {"rsrc_corrupt",
     {{{tool::mc, kRsrcEmpty}, nullptr}, {{tool::mc, kRsrcCorrupt}, nullptr}},
     {},
     false,
     ".rsrc merge failure: corrupt .rsrc section",
     nullptr},
    {"rsrc_two_empty_trees",
     {{{tool::mc, kRsrcEmpty}, nullptr}, {{tool::mc, kRsrcEmptyAgain}, nullptr}},
     {},
     true,
     nullptr,
     nullptr},
    {"secrel_against_missing_section",
     {{{tool::yaml, kSecrelNoSection}, nullptr}},
     {},
     false,
     "names no section",
     nullptr},
    {"drectve_ends_in_attr",
     {{{tool::mc, kDrectveOpenAttr}, nullptr}},
     {},
     true,
     nullptr,
     [](const outcome &r) {
       // The complete command before the unfinished one must still count: reserve first, then
       // commit.
       EXPECT_EQ(r.header.SizeOfStackReserve, 0x100000u);
       EXPECT_EQ(r.header.SizeOfStackCommit, 0x3000u);
       // No attribute word: not writable.
       EXPECT_NE(r.input_flags_data & KEL_SEC_READONLY, 0u);
     }},
    {"drectve_beyond_file",
     {{{tool::mc, kDrectveOpenAttr}, drectve_beyond_file}},
     {},
     false,
     "%B: section %A lies beyond the end of the file",
     nullptr},
    {"drectve_ends_in_number_prefix",
     {{{tool::mc, kDrectveOpenHeap}, nullptr}},
     {},
     true,
     nullptr,
     [](const outcome &r) {
       // A prefix without digits reads as zero and does not fail the link.
       EXPECT_EQ(r.header.SizeOfHeapReserve, 0u);
       EXPECT_EQ(r.input_flags_data & KEL_SEC_READONLY, 0u);
     }},
    {"idata_directories_are_relative",
     {{{tool::mc, kIdata}, nullptr}},
     {},
     true,
     nullptr,
     [](const outcome &r) {
       // Must equal the base used in link_files: the symbols hold full addresses, the directories
       // offsets from the base.
       const kel_vma base = 0x140000000;
       ASSERT_TRUE(r.symbols.count(".idata$2") && r.symbols.count(".idata$5"));
       EXPECT_EQ(r.header.DataDirectory[PE_IMPORT_TABLE].VirtualAddress,
                 r.symbols.at(".idata$2") - base);
       // Each directory runs from the label of its own group to the label of the next, so the
       // sizes hold only if the groups were sorted by suffix.
       EXPECT_EQ(r.header.DataDirectory[PE_IMPORT_TABLE].Size,
                 r.symbols.at(".idata$4") - r.symbols.at(".idata$2"));
       EXPECT_EQ(r.header.DataDirectory[PE_IMPORT_ADDRESS_TABLE].VirtualAddress,
                 r.symbols.at(".idata$5") - base);
       EXPECT_EQ(r.header.DataDirectory[PE_IMPORT_ADDRESS_TABLE].Size,
                 r.symbols.at(".idata$6") - r.symbols.at(".idata$5"));
     }},
    {"tags_identical_written_once",
     {{{tool::yaml, kTags}, nullptr}, {{tool::yaml, kTagsAgain}, nullptr}},
     {},
     true,
     nullptr,
     [](const outcome &) { EXPECT_EQ(tags_written(), 1u); }},
    // A member walk bounded by a bad end index is not a member list: the
    // tag is not merged.
    {"tag_end_beyond_count",
     {{{tool::yaml, kTags}, nullptr}, {{tool::yaml, kTagsAgain}, tag_end_beyond_count}},
     {},
     true,
     nullptr,
     [](const outcome &) { EXPECT_EQ(tags_written(), 2u); }},
    {"tag_end_before_tag",
     {{{tool::yaml, kTags}, nullptr}, {{tool::yaml, kTagsAgain}, tag_end_before_tag}},
     {},
     true,
     nullptr,
     [](const outcome &) { EXPECT_EQ(tags_written(), 2u); }},
};

// Found by the test library through argument lookup; without it a failing case would be printed as
// raw bytes.
void PrintTo(const malformed_case &c, std::ostream *os) { *os << c.name; }

class PeLinkDamaged : public ::testing::TestWithParam<malformed_case> {};

TEST_P(PeLinkDamaged, LinkGivesItsOutcome) {
  const malformed_case &c = GetParam();
  std::vector<std::string> files;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    // Case name and position keep the inputs apart, as in "rsrc_corrupt-1". The linked out.exe, by
    // contrast, is overwritten by each case.
    const std::string name = std::string(c.name) + "-" + std::to_string(i);
    ASSERT_TRUE(make(name, c.inputs[i].src)) << name;
    if (c.inputs[i].patch != nullptr) {
      std::vector<uint8_t> b = read_bytes(name + ".pei");
      // A patch that finds nothing to change stops the test, so that an undamaged input is not
      // mistaken for a damaged one.
      ASSERT_TRUE(c.inputs[i].patch(b)) << name;
      ASSERT_TRUE(write_bytes(name + ".pei", b));
    }
    files.push_back(name + ".pei");
  }
  const outcome r = link_files(files, c.options);
  // The collected reports are shown with a failed expectation, to tell why the link ended as it
  // did.
  std::string all;
  for (const std::string &s : r.reports) all += s + "\n";
  EXPECT_EQ(r.linked, c.links) << all;
  if (c.report != nullptr) EXPECT_TRUE(has_report(r, c.report)) << all;
  if (c.check != nullptr) c.check(r);
}

INSTANTIATE_TEST_SUITE_P(Inputs, PeLinkDamaged, ::testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace
