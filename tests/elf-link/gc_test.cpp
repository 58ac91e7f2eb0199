// Section garbage collection on objects clang builds with one section per
// function and datum: what it removes is what ld.lld removes (with
// "__start_"/"__stop_" sections kept whole), notes, groups and the special
// sections of inputs that keep something; very long reference chains;
// virtual-table records; the section-flag filter; GOT offsets.
#include <cstdarg>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../common/reports.h"
#include "elf-link/gc.h"
#include "support.h"

using namespace elf_link_test;

namespace gc_test {

// The client's einfo with its arguments filled in: "%s" texts, "%B"
// objects, "%A" sections; the other directives are dropped.
inline std::vector<std::string> &formatted() {
  // One list serves the whole program, since an inline function's static is shared by every file
  // that includes it. The gc_link constructor empties it, so the lines held are those of the link
  // built last.
  static std::vector<std::string> lines;
  return lines;
}

// Each call appends one entry, with any trailing newline kept, so a test can compare a whole
// message. Arguments are taken strictly in the order of the directives; one that carries an
// argument needs its own case here, because the default case takes nothing from the list.
inline void formatting_einfo(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out;
  for (const char *p = format; *p != '\0'; ++p) {
    // A percent sign that ends the format is copied as text; without the second test the switch
    // below would step onto the terminator and the loop would run past it.
    if (*p != '%' || p[1] == '\0') {
      out += *p;
      continue;
    }
    switch (*++p) {
      case 's': out += va_arg(ap, const char *); break;
      case 'B': {
        kel *obj = va_arg(ap, kel *);
        // Only the base name is kept, so expected texts do not depend on where the scratch folder
        // lies.
        const char *slash = std::strrchr(obj->filename, '/');
        out += slash != nullptr ? slash + 1 : obj->filename;
        break;
      }
      case 'A': out += va_arg(ap, kel_section *)->name; break;
      case 'l':
        // Both "%lu" and "%lx" come out in decimal. The extra step of p passes the conversion
        // letter, which would otherwise be copied as text.
        if (p[1] == 'u' || p[1] == 'x') {
          out += std::to_string(va_arg(ap, unsigned long));
          ++p;
        }
        break;
      case '%': out += '%'; break;
      default: break;
    }
  }
  va_end(ap);
  formatted().push_back(out);
}

// Callbacks not set here keep their value-initialised state. Both message hooks go through the
// same function, so errors and notes land in one list in the order they were issued.
inline constexpr kel_link_callbacks formatting_callbacks = [] {
  kel_link_callbacks c{};
  c.einfo = formatting_einfo;
  c.note_message = formatting_einfo;
  c.multiple_definition = ignore_multiple_definition;
  c.multiple_common = ignore_multiple_common;
  return c;
}();

// A link of FILES (in the scratch folder) whose symbols are all added.
struct gc_link : elf_link {
  // The callbacks are set before the first input is added, so that messages from adding symbols
  // are collected too. A failure here marks the test as failed but does not end it, and the files
  // after the failing one are not added.
  explicit gc_link(const std::vector<std::string> &files,
                   unsigned int kind = KEL_LINK_OUTPUT_PDE)
      : elf_link("elf64-x86-64", kind) {
    formatted().clear();
    info.callbacks = &formatting_callbacks;
    for (const std::string &f : files) {
      kel *obj = add_input(f);
      if (obj == nullptr || !kel_elf_link::add_object_symbols(obj, &info)) {
        ADD_FAILURE() << "cannot add " << f;
        return;
      }
    }
  }
  // The sections named NAME of the input FILE.
  kel_section *section(const std::string &file, const char *name) {
    // The match is on the end of the path, because inputs carry their folder: "unit_a.o" finds any
    // path ending in it. The first match wins, so a short name such as "a.o" would also hit
    // "unit_a.o". The result is null when no input matches.
    for (const auto &obj : inputs) {
      const std::string fn = obj->filename;
      if (fn.size() >= file.size() &&
          fn.compare(fn.size() - file.size(), file.size(), file) == 0)
        return kel_get_section_by_name(obj.get(), name);
    }
    return nullptr;
  }
  // The root list starts with this node, and a test appends further roots through its next
  // pointer. The link information points into this object once keep_start() has run, so the object
  // must stay where it is until collection is done.
  kel_sym_chain keep{nullptr, "_start"};
  void keep_start() { info.gc_keep_symbols = &keep; }
  // Keeps every ".eh_frame" input, as a client's layout does.
  void keep_eh_frame() {
    // The flag must be set before collection starts, as it is what makes these sections count as
    // roots.
    for (const auto &obj : inputs)
      for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
        if (std::strcmp(s->name, ".eh_frame") == 0) s->flags |= KEL_SEC_KEEP;
  }
};

// "file:(section)" of each report of a removed section.
std::set<std::string> removed_by_us() {
  // Rebuilds ld.lld's notation from our message: "Removing unused section '.text.f' in file
  // 'unit_a.o'" becomes "unit_a.o:(.text.f)". The set is empty unless print_removed_sections was
  // turned on before collecting.
  std::set<std::string> out;
  for (const std::string &line : formatted()) {
    const std::string head = "Removing unused section '";
    if (line.compare(0, head.size(), head) != 0) continue;
    // The head ends with the opening quote, so the search from its end finds the closing one.
    // Below, 9 is the length of "in file '".
    const size_t q = line.find('\'', head.size());
    const std::string sec = line.substr(head.size(), q - head.size());
    const size_t f = line.find("in file '");
    const std::string file =
        line.substr(f + 9, line.find('\'', f + 9) - (f + 9));
    if (sec == ".group") continue;  // ld.lld does not name groups
    out.insert(file + ":(" + sec + ")");
  }
  return out;
}

// What ld.lld reports removing, without the empty sections it names.
std::set<std::string> removed_by_lld(const std::string &command,
                                     gc_link &link) {
  // Runs the command and keeps the part of each report after the head, which already has the form
  // "file:(section)". The link is needed only to look up the sizes of the sections named.
  std::set<std::string> out;
  std::istringstream in(run_output(command));
  std::string line;
  const std::string head = "removing unused section ";
  while (std::getline(in, line)) {
    const size_t at = line.find(head);
    if (at == std::string::npos) continue;
    const std::string what = line.substr(at + head.size());
    const size_t open = what.find(":(");
    const std::string file = what.substr(0, open);
    // Takes off ":(" and the closing ")", three characters in all: "unit_a.o:(.text.f)" has 18
    // characters with the colon at 8, which leaves 18 - 8 - 3 = 7 for ".text.f".
    const std::string sec = what.substr(open + 2, what.size() - open - 3);
    kel_section *s = link.section(file, sec.c_str());
    // A section that our link does not know is not skipped; it stays in the set and shows up as a
    // difference in the comparison.
    if (s != nullptr && s->size == 0) continue;
    out.insert(what);
  }
  return out;
}

// Nothing reads in_mysec_a by name. The "used" attribute makes the compiler emit it all the same,
// and in the link only the references to the bounds of "mysec" can keep its section. The reference
// to used_data leads into unit_b.
const char *const a_src = R"(
extern int used_data;
extern char __start_mysec[], __stop_mysec[];
int unused_data = 5;
static int helper(int x) { return x * 3; }
int unused_fn(int x) { return x + 2; }
__attribute__((section("mysec"), used)) int in_mysec_a = 1;
void _start(void) {
  used_data = helper((int)(__stop_mysec - __start_mysec));
}
)";
// The note is written in assembly to get a section of note type: a name of 4 bytes ("KEL" and its
// terminator), a description of 4 bytes and type 1. The closing ".previous" returns to the section
// the compiler was writing to.
const char *const b_src = R"(
int used_data = 3;
__attribute__((section("mysec"), used)) int in_mysec_b = 2;
int b_unused(void) { return 4; }
__asm__(".section .note.kept,\"a\",@note\n.balign 4\n.long 4, 4, 1\n"
        ".asciz \"KEL\"\n.long 0\n.previous\n");
)";
// An inline function used by a kept one, another used by nothing.
const char *const c_src = R"(
inline __attribute__((noinline)) int inl_used(int x) { return x * 7; }
inline __attribute__((used)) int inl_unused(int x) { return x * 8; }
extern "C" int c_kept(int x) { return inl_used(x); }
extern "C" int c_dropped(int x) { return x - 1; }
)";
// The root d_entry reaches c_kept and through it inl_used in unit_c. The pointer pd refers to
// used_data, but nothing refers to pd, so its own reference must not count as a use.
const char *const d_src = R"(
extern "C" int c_kept(int);
extern "C" int d_entry(int x) { return c_kept(x); }
extern int used_data;
int *pd = &used_data;
)";

class Gc : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, and the four objects are then shared by the
  // tests that link them. Tests that need other input assemble their own objects under other
  // names.
  static void SetUpTestSuite() {
    ASSERT_FALSE(kel_test::write_text("unit_a.c", a_src).empty());
    ASSERT_FALSE(kel_test::write_text("unit_b.c", b_src).empty());
    ASSERT_FALSE(kel_test::write_text("unit_c.cpp", c_src).empty());
    ASSERT_FALSE(kel_test::write_text("unit_d.cpp", d_src).empty());
    // Each function and datum needs a section of its own, or an unused one would stay along with
    // its neighbours. Unwind tables are turned off because they refer to the functions they
    // describe, which would mix a second question into the comparison.
    const std::string flags =
        " -c -O1 -ffunction-sections -fdata-sections -fno-exceptions "
        "-fno-asynchronous-unwind-tables -fno-unwind-tables ";
    run_ok("clang" + flags + "unit_a.c -o unit_a.o");
    run_ok("clang" + flags + "unit_b.c -o unit_b.o");
    run_ok("clang++" + flags + "unit_c.cpp -o unit_c.o");
    run_ok("clang++" + flags + "unit_d.cpp -o unit_d.o");
  }
};

// Both linkers start from the same two roots: ours from the chained names "_start" and "d_entry",
// ld.lld from "-e" and "-u". If the roots or the order of the files change on one side, they must
// change on the other too.
TEST_F(Gc, RemovesWhatTheReferenceLinkerRemoves) {
  const std::vector<std::string> files = {"unit_a.o", "unit_b.o", "unit_c.o", "unit_d.o"};
  gc_link link(files);
  link.keep_start();
  // This node lives on the stack of the test and is only linked in, so it has to outlive the
  // collection call.
  kel_sym_chain keep_d{nullptr, "d_entry"};
  link.keep.next = &keep_d;
  link.info.print_removed_sections = 1;
  ASSERT_TRUE(kel_elf_gc_sections(link.out.get(), &link.info));

  const std::set<std::string> ours = removed_by_us();
  // With "-z nostart-stop-gc" a reference to "__start_mysec" keeps the sections of that name in
  // ld.lld too; the expected sets would differ without it.
  const std::set<std::string> lld = removed_by_lld(
      "ld.lld --gc-sections --print-gc-sections -z nostart-stop-gc -e _start "
      "-u d_entry unit_a.o unit_b.o unit_c.o unit_d.o -o gc.out",
      link);
  EXPECT_EQ(ours, lld);
  // Equal sets could both be empty, for instance if neither side's messages were recognised. These
  // two names prove that something was removed and parsed.
  EXPECT_TRUE(ours.count("unit_a.o:(.text.unused_fn)"));
  EXPECT_TRUE(ours.count("unit_c.o:(.text._Z10inl_unusedi)"));

  // The sections of the "__start_" name in every input, the note outside
  // any group, and each input's non-loaded sections stay.
  for (const char *f : {"unit_a.o", "unit_b.o"}) {
    kel_section *s = link.section(f, "mysec");
    ASSERT_NE(s, nullptr) << f;
    EXPECT_TRUE(s->gc_mark) << f;
    // The mark and the exclude flag are separate results of collection: the first says a section
    // was reached, the second drops it from the output. A kept section needs the one and must lack
    // the other.
    EXPECT_EQ(s->flags & KEL_SEC_EXCLUDE, 0u) << f;
  }
  EXPECT_TRUE(link.section("unit_b.o", ".note.kept")->gc_mark);
  EXPECT_TRUE(link.section("unit_a.o", ".comment")->gc_mark);
  // A group none of whose members is used goes whole, with its group
  // section; a used inline function keeps its group.
  kel_section *unused_text = link.section("unit_c.o", ".text._Z10inl_unusedi");
  ASSERT_NE(unused_text, nullptr);
  kel_section *unused_group = kel_elf_section_data_of(unused_text)->group_section;
  ASSERT_NE(unused_group, nullptr);
  EXPECT_NE(unused_group->flags & KEL_SEC_EXCLUDE, 0u);
  kel_section *used_text = link.section("unit_c.o", ".text._Z8inl_usedi");
  ASSERT_NE(used_text, nullptr);
  EXPECT_TRUE(used_text->gc_mark);
  EXPECT_TRUE(kel_elf_section_data_of(used_text)->group_section->gc_mark);

  // Symbols of removed sections leave the dynamic symbol table.
  kel_elf_link_hash_entry *h = link.lookup("unused_fn");
  ASSERT_NE(h, nullptr);
  // The symbol stays in the hash table after its section is gone, so the lookup still succeeds;
  // only its forced_local flag tells it from a live symbol.
  EXPECT_TRUE(h->forced_local);
  EXPECT_FALSE(link.lookup("_start")->forced_local);
}

TEST_F(Gc, AnInputThatKeepsNothingLosesItsSpecialSections) {
  // Without unit_d.o nothing calls c_kept, so no root leads into unit_c.o. The ".comment" of
  // unit_a.o, a section of the same kind, stays because that input keeps "_start".
  gc_link link({"unit_a.o", "unit_b.o", "unit_c.o"});
  link.keep_start();
  link.info.print_removed_sections = 1;
  ASSERT_TRUE(kel_elf_gc_sections(link.out.get(), &link.info));
  // Nothing of unit_c.o is referenced: its ".comment" goes too.
  kel_section *comment = link.section("unit_c.o", ".comment");
  ASSERT_NE(comment, nullptr);
  EXPECT_FALSE(comment->gc_mark);
  EXPECT_NE(comment->flags & KEL_SEC_EXCLUDE, 0u);
  EXPECT_TRUE(removed_by_us().count("unit_c.o:(.comment)"));
  EXPECT_TRUE(link.section("unit_a.o", ".comment")->gc_mark);
}

TEST_F(Gc, ANoteInsideAGroupIsNoRoot) {
  // The "G" flag with "sig,comdat" places the first note in a group, while the second stands
  // alone. Nothing refers to either, so only the rule for notes can mark them.
  assemble("gcnote.o", R"(
  .text
  .globl _start
_start: ret
  .section .note.grouped,"aG",@note,sig,comdat
  .long 0, 0, 0
  .section .note.alone,"a",@note
  .long 0, 0, 0
)");
  gc_link link({"gcnote.o"});
  link.keep_start();
  ASSERT_TRUE(kel_elf_gc_sections(link.out.get(), &link.info));
  EXPECT_TRUE(link.section("gcnote.o", ".note.alone")->gc_mark);
  EXPECT_FALSE(link.section("gcnote.o", ".note.grouped")->gc_mark);
}

TEST_F(Gc, FragmentedLineTablesGoWithTheirCode) {
  // The line tables hold a single byte and no relocation, so nothing but the name ties them to
  // code: ".debug_line.text.dead" belongs to ".text.dead".
  assemble("gclines.o", R"(
  .section .text.live,"ax",@progbits
  .globl _start
_start: ret
  .section .text.dead,"ax",@progbits
dead: ret
  .section .debug_line.text.dead,"",@progbits
  .byte 1
  .section .debug_line.text.live,"",@progbits
  .byte 1
)");
  gc_link link({"gclines.o"});
  link.keep_start();
  ASSERT_TRUE(kel_elf_gc_sections(link.out.get(), &link.info));
  EXPECT_TRUE(link.section("gclines.o", ".debug_line.text.live")->gc_mark);
  EXPECT_FALSE(link.section("gclines.o", ".debug_line.text.dead")->gc_mark);
  EXPECT_FALSE(link.section("gclines.o", ".text.dead")->gc_mark);
}

// The first section of a "__start_" name may be kept through an ordinary
// reference before the "__start_" reference is followed; the later
// sections of the name stay all the same.
TEST_F(Gc, StartStopSectionsStayWhateverKeptTheFirst) {
  // The order of the calls matters. The reference to "first" comes before the one to "later",
  // whose code names "__start_data_set", so "data_set" can already be marked when that name is
  // met. The code is never run; only its references count.
  assemble("gcss1.o", R"(
  .section .text._start,"ax",@progbits
  .globl _start
_start:
  call first
  call later
  ret
  .section .text.later,"ax",@progbits
later:
  lea __start_data_set(%rip), %rax
  ret
  .section data_set,"aw",@progbits
first: .quad 1
)");
  // This "data_set" has no symbol, and nothing refers to its contents. It can be kept only through
  // the name it shares with the section in gcss1.o.
  assemble("gcss2.o", R"(
  .section data_set,"aw",@progbits
  .quad 2
)");
  gc_link link({"gcss1.o", "gcss2.o"});
  link.keep_start();
  ASSERT_TRUE(kel_elf_gc_sections(link.out.get(), &link.info));
  EXPECT_TRUE(link.section("gcss1.o", "data_set")->gc_mark);
  EXPECT_TRUE(link.section("gcss2.o", "data_set")->gc_mark);
}

// A chain of many sections each referring to the next is marked whole,
// without one stack frame per link.
TEST_F(Gc, AVeryLongChainIsMarkedWhole) {
  constexpr int n = 30000;
  std::string src = "  .section .text._start,\"ax\",@progbits\n  .globl _start\n"
                    "_start: jmp f0\n";
  // Writes f0 to f29999, each jumping to the next in a section of its own. The last one, f30000,
  // is written after the loop because it returns and so ends the chain.
  for (int i = 0; i < n; ++i)
    src += "  .section .text.f" + std::to_string(i) + ",\"ax\",@progbits\nf" +
           std::to_string(i) + ": jmp f" + std::to_string(i + 1) + "\n";
  src += "  .section .text.f" + std::to_string(n) + ",\"ax\",@progbits\nf" +
         std::to_string(n) + ": ret\n  .section .text.alone,\"ax\",@progbits\n"
         "  ret\n";
  assemble("gcchain.o", src);
  gc_link link({"gcchain.o"});
  link.keep_start();
  ASSERT_TRUE(kel_elf_gc_sections(link.out.get(), &link.info));
  int kept = 0;
  for (kel_section *s = link.inputs[0]->first_section; s != nullptr;
       s = s->next)
    if (std::strncmp(s->name, ".text.f", 7) == 0 && s->gc_mark) ++kept;
  // The prefix ".text.f" leaves out ".text._start" and ".text.alone", so the count covers f0 to
  // f30000, which is n + 1 sections.
  EXPECT_EQ(kept, n + 1);
  EXPECT_FALSE(link.section("gcchain.o", ".text.alone")->gc_mark);
}

// The object is well formed when it is loaded; the damage is done in memory between adding the
// symbols and collecting, so that collection is the step that meets the missing entry.
TEST_F(Gc, AGlobalWithoutItsEntryIsCorruptInput) {
  assemble("gccorrupt.o", R"(
  .section .text._start,"ax",@progbits
  .globl _start
_start: call ext
  ret
)");
  gc_link link({"gccorrupt.o"});
  link.keep_start();
  kel *obj = link.inputs[0].get();
  kel_elf_object_data *t = kel_elf_tdata(obj);
  // Drop the entry of "ext".
  const uint64_t first = t->symtab_header.sh_info;
  // An ELF64 symbol takes 24 bytes and sh_info is the index of the first global, while the hash
  // array starts at that global. A table of 96 bytes with sh_info 2 holds four symbols, and so two
  // entries to search.
  const uint64_t count = t->symtab_header.sh_size / 24 - first;
  for (uint64_t i = 0; i < count; ++i)
    if (t->link_sym_hashes[i] != nullptr &&
        std::strcmp(t->link_sym_hashes[i]->root.root.string, "ext") == 0)
      t->link_sym_hashes[i] = nullptr;
  // A missing entry is reported through the einfo callback but does not make the collection fail,
  // hence success here and the search of the messages below.
  EXPECT_TRUE(kel_elf_gc_sections(link.out.get(), &link.info));
  bool reported = false;
  for (const std::string &line : formatted())
    if (line.find("corrupt input: gccorrupt.o") != std::string::npos)
      reported = true;
  EXPECT_TRUE(reported);
}

// In ".data" the table vt covers bytes 0 to 31, with four slots, and vchild covers 32 to 79, with
// six. The offsets used further down follow from this layout.
TEST_F(Gc, VtableEntriesAndTheirSize) {
  assemble("gcvt.o", R"(
  .data
  .globl vt
  .type vt,@object
  .size vt,32
vt: .quad 0, 0, 0, 0
  .globl vchild
  .type vchild,@object
  .size vchild,48
vchild: .quad 0, 0, 0, 0, 0, 0
)");
  gc_link link({"gcvt.o"});
  kel *obj = link.inputs[0].get();
  kel_section *data = link.section("gcvt.o", ".data");
  kel_elf_link_hash_entry *vt = link.lookup("vt");
  kel_elf_link_hash_entry *child = link.lookup("vchild");
  ASSERT_TRUE(vt != nullptr && child != nullptr && data != nullptr);

  // Slot 3 of a 64-bit table is byte offset 24.
  ASSERT_TRUE(kel_elf_gc_record_vtentry(obj, data, vt, 24));
  ASSERT_NE(vt->vtable, nullptr);
  // The size comes from the symbol, not from the offset recorded: the entry at 24 alone would need
  // no more than 24 + 8 = 32 bytes, which here is also the size vt declares.
  EXPECT_EQ(vt->vtable->size, 32u);
  EXPECT_EQ(vt->vtable->used[3], 1u);
  EXPECT_EQ(vt->vtable->used[0], 0u);
  // An entry offset beyond the defined table is refused, not allocated.
  {
    kel_test::captured_reports reports;
    // Clears the error first, so that the value checked next can only come from the refused call.
    kel_set_error(kel_error_none);
    EXPECT_FALSE(kel_elf_gc_record_vtentry(obj, data, vt, 0x7fffffff0ull));
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    // Offset 32 is the first byte past the table, since the last slot starts at 24. This tests the
    // exact limit, where the call before is far beyond it.
    EXPECT_FALSE(kel_elf_gc_record_vtentry(obj, data, vt, 32));
    EXPECT_EQ(reports.lines().size(), 2u);
  }
  EXPECT_EQ(vt->vtable->size, 32u);
  // An undefined table grows with its entries, up to 4 GiB.
  kel_elf_link_hash_entry *undef = link.lookup("vt_undef", true);
  undef->root.type = kel_link_hash_undefined;
  ASSERT_TRUE(kel_elf_gc_record_vtentry(obj, data, undef, 8));
  ASSERT_TRUE(kel_elf_gc_record_vtentry(obj, data, undef, 4096));
  // The table must reach the end of the slot recorded: 4096 + 8 = 4104 bytes, and 4096 / 8 gives
  // slot 512. Slot 1 was set before the table grew, so its mark has to survive the growth.
  EXPECT_EQ(undef->vtable->size, 4104u);
  EXPECT_EQ(undef->vtable->used[1], 1u);
  EXPECT_EQ(undef->vtable->used[512], 1u);
  {
    kel_test::captured_reports reports;
    EXPECT_FALSE(kel_elf_gc_record_vtentry(obj, data, undef, 1ull << 32));
  }

  // The child at data+32 inherits from vt; an inherit without a child
  // symbol is reported.
  ASSERT_TRUE(kel_elf_gc_record_vtinherit(obj, data, vt, 32));
  EXPECT_EQ(child->vtable->parent, vt);
  {
    kel_test::captured_reports reports;
    // Offset 8 lies inside vt, but no symbol starts there, so no child can be found. The report is
    // captured as its bare format, with the directives not filled in.
    EXPECT_FALSE(kel_elf_gc_record_vtinherit(obj, data, vt, 8));
    ASSERT_EQ(reports.lines().size(), 1u);
    EXPECT_EQ(reports.lines()[0], "%B: %A+%lu: No symbol found for INHERIT");
  }
  // Collection shares the parent's used slots with the child that has
  // none of its own.
  link.keep_start();
  // The object defines no "_start", so the root name finds nothing here, and collection must still
  // succeed and pass the slots on from parent to child.
  ASSERT_TRUE(kel_elf_gc_sections(link.out.get(), &link.info));
  EXPECT_EQ(child->vtable->used, vt->vtable->used);
}

TEST_F(Gc, SectionFlagFilter) {
  assemble("gcflags.o", R"(
  .section .text.x,"ax",@progbits
  ret
  .section .data.w,"aw",@progbits
  .byte 1
  .section .rodata.r,"a",@progbits
  .byte 1
)");
  gc_link link({"gcflags.o"});
  kel_section *text = link.section("gcflags.o", ".text.x");
  kel_section *data = link.section("gcflags.o", ".data.w");
  kel_section *ro = link.section("gcflags.o", ".rodata.r");
  struct row {
    std::vector<std::pair<int, const char *>> conditions;
    bool text, data, ro;
  };
  // The number before a flag says whether it must be set (1) or clear (0), and all conditions of a
  // row must hold. In the third row ".data.w" fails because it is writable, while the code and the
  // read-only data pass.
  const row rows[] = {
      {{{1, "SHF_ALLOC"}}, true, true, true},
      {{{1, "SHF_WRITE"}}, false, true, false},
      {{{1, "SHF_ALLOC"}, {0, "SHF_WRITE"}}, true, false, true},
      {{{0, "SHF_EXECINSTR"}, {0, "SHF_WRITE"}}, false, false, true},
  };
  for (const row &r : rows) {
    // The list gets its full size before any node is linked, because the nodes point at each other
    // by address and growth would move them. The last node has a null next pointer.
    std::vector<kel_flag_info_list> list(r.conditions.size());
    for (size_t i = 0; i < list.size(); ++i)
      list[i] = {i + 1 < list.size() ? &list[i + 1] : nullptr,
                 r.conditions[i].first, r.conditions[i].second, false};
    // One filter object serves three lookups: the first has to work out the flags from the names,
    // and the later ones meet a filter already marked as initialised and must still judge their
    // own section.
    kel_flag_info fi{0, 0, list.data(), false};
    EXPECT_EQ(kel_elf_lookup_section_flags(&link.info, &fi, text), r.text);
    EXPECT_EQ(kel_elf_lookup_section_flags(&link.info, &fi, data), r.data);
    EXPECT_EQ(kel_elf_lookup_section_flags(&link.info, &fi, ro), r.ro);
    EXPECT_TRUE(fi.flags_initialized);
    for (const auto &c : list) EXPECT_TRUE(c.valid);
  }
  kel_flag_info_list bad{nullptr, 1, "SHF_BOGUS", false};
  kel_flag_info fi{0, 0, &bad, false};
  EXPECT_FALSE(kel_elf_lookup_section_flags(&link.info, &fi, text));
  ASSERT_FALSE(formatted().empty());
  EXPECT_EQ(formatted().back(), "Unrecognized INPUT_SECTION_FLAG SHF_BOGUS\n");
  // Without a filter, every section is accepted.
  EXPECT_TRUE(kel_elf_lookup_section_flags(&link.info, nullptr, text));
  // The ELF output vectors use this filter.
  EXPECT_EQ(x86_64_elf64_vec.lookup_section_flags, kel_elf_lookup_section_flags);
  EXPECT_EQ(elf64_le_vec.gc_sections, kel_elf_gc_sections);
  EXPECT_EQ(elf32_be_vec.gc_sections, kel_elf_gc_sections);
}

TEST_F(Gc, GotOffsetsOfReferenceCountedEntries) {
  assemble("gcgot.o", R"(
  .text
  .globl a, b
a: ret
b: ret
)");
  gc_link link({"gcgot.o"});
  kel_elf_link_hash_entry *a = link.lookup("a");
  kel_elf_link_hash_entry *b = link.lookup("b");
  // The counts are set by hand, as no relocation in the object refers to the GOT. Finalizing turns
  // each count into an offset in the same "got" member, so the counts cannot be read afterwards.
  a->got.refcount = 2;
  b->got.refcount = 0;
  ASSERT_TRUE(kel_elf_gc_common_finalize_got_offsets(link.out.get(), &link.info));
  EXPECT_EQ(b->got.offset, ~uint64_t{0});
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(link.out.get());
  // The entry for "a" is the first one handed out. It starts at 0 if the back end makes a separate
  // ".got.plt", and otherwise after the header.
  EXPECT_EQ(a->got.offset, bed->create_got_plt ? 0u : bed->got_header_size);
}

// Which definitions the dynamic symbol table keeps alive.
TEST_F(Gc, DynamicReferencesKeepTheirSections) {
  assemble("gcdyn.o", R"(
  .section .text.f,"ax",@progbits
  .globl f
f: ret
)");
  struct row {
    const char *name;
    unsigned int kind;
    bool referenced_dynamic, hidden, export_all, kept;
  };
  // The first row shows that a reference from a shared object keeps even a hidden symbol. The next
  // two differ only in visibility, and the last two only in export_all.
  const row rows[] = {
      {"referenced_by_a_shared_object", KEL_LINK_OUTPUT_PDE, true, true, false,
       true},
      {"exported_from_a_shared_object", KEL_LINK_OUTPUT_SHARED, false, false,
       false, true},
      {"hidden_in_a_shared_object", KEL_LINK_OUTPUT_SHARED, false, true, false,
       false},
      {"plain_in_an_executable", KEL_LINK_OUTPUT_PDE, false, false, false,
       false},
      {"exported_from_an_executable", KEL_LINK_OUTPUT_PDE, false, false, true,
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    gc_link link({"gcdyn.o"});
    link.info.output_kind = r.kind;
    link.info.export_all_dynamic = r.export_all;
    kel_elf_link_hash_entry *h = link.lookup("f");
    ASSERT_NE(h, nullptr);
    h->referenced_dynamic = r.referenced_dynamic;
    if (r.hidden) h->st_other = STV_HIDDEN;
    kel_section *sec = link.section("gcdyn.o", ".text.f");
    // Clears the flag first, so that finding it set afterwards can only be the work of the call
    // under test.
    sec->flags &= ~KEL_SEC_KEEP;
    EXPECT_TRUE(kel_elf_gc_mark_dynamic_ref_symbol(h, &link.info));
    EXPECT_EQ((sec->flags & KEL_SEC_KEEP) != 0, r.kept);
  }
}

// The hash table is removed from a copy of the link information, so the link keeps its own. The
// request then counts as a success with a warning, which goes to the captured reports and not to
// the einfo callback.
TEST_F(Gc, GenericTablesAreNotCollected) {
  kel_test::captured_reports reports;
  elf_link link("elf64-x86-64");
  kel_link_info info = link.info;
  info.link_hash = nullptr;
  EXPECT_TRUE(kel_elf_gc_sections(link.out.get(), &info));
  ASSERT_EQ(reports.lines().size(), 1u);
  EXPECT_EQ(reports.lines()[0], "Warning: gc-sections option ignored");
}

}  // namespace gc_test
