// Exception frames of a link: C++ objects with exceptions are collected,
// their ".eh_frame" sections edited and written with the ".eh_frame_hdr"
// search table into an output that llvm-dwarfdump reads, compared with
// ld.lld's output of the same objects; malformed ".eh_frame" inputs; the
// offset mapping, the header's checks and the data-relative FDE without a
// GOT symbol.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../common/reports.h"
#include "elf-link/gc.h"
#include "support.h"

using namespace elf_link_test;

namespace eh_test {

// Messages of the current link. They are kept outside eh_link, so they can still be read after
// close_all; the eh_link constructor empties them, so a test sees those of its latest link.
std::vector<std::string> &lines() {
  static std::vector<std::string> v;
  return v;
}

// einfo and note_message with "%B"/"%A" filled in.
void formatting_einfo(const char *format, ...) {
  // Knows "%s", "%B", "%A" and "%%". Another directive prints nothing and takes no argument, so
  // va_arg would read the ones after it with the wrong type; a new directive in the library's
  // messages needs a case here.
  va_list ap;
  va_start(ap, format);
  std::string out;
  for (const char *p = format; *p != '\0'; ++p) {
    // A "%" that ends the format is copied as it is, so the switch does not step onto the
    // terminator.
    if (*p != '%' || p[1] == '\0') {
      out += *p;
      continue;
    }
    switch (*++p) {
      case 's': out += va_arg(ap, const char *); break;
      case 'B': {
        kel *obj = va_arg(ap, kel *);
        // Just the base name is printed, so the expected texts do not depend on the directory the
        // tests run in.
        const char *slash = std::strrchr(obj->filename, '/');
        out += slash != nullptr ? slash + 1 : obj->filename;
        break;
      }
      case 'A': out += va_arg(ap, kel_section *)->name; break;
      case '%': out += '%'; break;
      default: break;
    }
  }
  va_end(ap);
  lines().push_back(out);
}

// Value-initialised first, so a callback that is not set here is null.
constexpr kel_link_callbacks callbacks = [] {
  kel_link_callbacks c{};
  c.einfo = formatting_einfo;
  c.note_message = formatting_einfo;
  c.multiple_definition = ignore_multiple_definition;
  c.multiple_common = ignore_multiple_common;
  return c;
}();

bool said(const std::string &text) {
  for (const std::string &l : lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The top byte is widened before its shift: as a promoted int, a value of 0x80 or more shifted by
// 24 would not fit.
uint32_t le32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A link whose output gets ".text", ".eh_frame" and ".eh_frame_hdr" at
// fixed addresses, into which the inputs are laid out by hand.
struct eh_link : elf_link {
  // A constructor cannot use ASSERT, so a file that cannot be added is recorded as a failure and
  // construction stops, with text, eh and hdr still null.
  explicit eh_link(const std::vector<std::string> &files,
                   unsigned int kind = KEL_LINK_OUTPUT_PDE,
                   const std::string &name = "eh.out")
      : elf_link("elf64-x86-64", kind, name) {
    lines().clear();
    // Set before the symbols are added, so that messages from that step are collected too.
    info.callbacks = &callbacks;
    for (const std::string &f : files) {
      kel *obj = add_input(f);
      if (obj == nullptr || !kel_elf_link::add_object_symbols(obj, &info)) {
        ADD_FAILURE() << "cannot add " << f;
        return;
      }
      // Code does not refer to its frames, so the flag is what asks section collection to hold on
      // to them.
      for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
        if (std::strcmp(s->name, ".eh_frame") == 0) s->flags |= KEL_SEC_KEEP;
    }
    const uint32_t flags = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS |
                           KEL_SEC_READONLY;
    text = kel_make_section_with_flags(out.get(), ".text", flags | KEL_SEC_CODE);
    eh = kel_make_section_with_flags(out.get(), ".eh_frame", flags);
    hdr = kel_make_section_with_flags(out.get(), ".eh_frame_hdr", flags);
    // Several tests repeat these three addresses as literals, so a change here has to be made
    // there as well. They lie close enough together for 4-byte signed distances.
    text->vma = text->lma = 0x1000;
    eh->vma = eh->lma = 0x40000;
    hdr->vma = hdr->lma = 0x50000;
    // 2^3 = 8, the same step by which discard_all rounds the offsets of the inputs.
    eh->alignment_power = 3;
    hdr->alignment_power = 2;
    // The header is input and output section at once, so it is its own output section, at offset
    // 0.
    hdr->output_section = hdr;
    htab->eh_info.hdr_section = hdr;
  }
  kel_section *text = nullptr;
  kel_section *eh = nullptr;
  kel_section *hdr = nullptr;

  // Places the kept code, sends what collection removed to the absolute
  // section and chains the ".eh_frame" inputs into the output's.
  void place_inputs(bool excluded_to_abs = true) {
    // Packs code sections in input order. With excluded_to_abs false, removed sections keep a null
    // output section, the state that FdesOfCollectedCodeGoBeforeItIsPlaced needs. Offsets for
    // ".eh_frame" are left to discard_all, since editing changes the sizes.
    uint64_t at = 0;
    for (const auto &obj : inputs)
      for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
        if ((s->flags & KEL_SEC_EXCLUDE) != 0) {
          if (excluded_to_abs) s->output_section = kel_abs_section_ptr;
        } else if ((s->flags & KEL_SEC_CODE) != 0) {
          const uint64_t align = uint64_t{1} << s->alignment_power;
          // Rounds up to a power of two: at = 5 with an alignment of 16 gives (5 + 15) & ~15 = 16.
          at = (at + align - 1) & ~(align - 1);
          s->output_section = text;
          s->output_offset = at;
          at += s->size;
        } else if (std::strcmp(s->name, ".eh_frame") == 0) {
          s->output_section = eh;
          // Orders are appended in the sequence in which eh_inputs lists the sections, so the
          // chain and the offsets from discard_all agree.
          kel_link_order *lo = kel_new_link_order(out.get(), eh);
          lo->type = kel_link_order_indirect;
          lo->u.indirect.section = s;
        }
      }
    text->size = at;
  }

  std::vector<kel_section *> eh_inputs() {
    std::vector<kel_section *> v;
    for (const auto &obj : inputs)
      for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
        if (std::strcmp(s->name, ".eh_frame") == 0) v.push_back(s);
    return v;
  }

  // Works in two passes: first the dead entries of each section are dropped, which shrinks it, and
  // then the offsets are laid out from the final sizes. The sections must have been parsed and
  // place_inputs must have run.
  void discard_all() {
    for (kel_section *s : eh_inputs()) {
      kel_elf_reloc_cookie cookie;
      ASSERT_TRUE(kel_elf_link::init_reloc_cookie_for_section(&cookie, &info, s));
      _kel_elf_discard_section_eh_frame(s->owner, &info, s,
                                        kel_elf_reloc_symbol_deleted_p, &cookie);
      kel_elf_link::fini_reloc_cookie_for_section(&cookie, s);
    }
    uint64_t at = 0;
    for (kel_section *s : eh_inputs()) {
      // Rounds up to 8: an end at 0x2c moves the next section to 0x30.
      at = (at + 7) & ~uint64_t{7};
      s->output_offset = at;
      at += s->size;
    }
    eh->size = at;
  }

  // The address a relocation of S refers to.
  uint64_t symbol_value(kel *obj, const elf_rela &r) {
    // In ELF64 the upper half of r_info is the symbol index and the lower half the relocation
    // type.
    const uint64_t symndx = r.r_info >> 32;
    kel_elf_object_data *t = kel_elf_tdata(obj);
    elf_sym sym{};
    if (kel_elf_get_elf_syms(obj, &t->symtab_header, 1, symndx, &sym, nullptr,
                             nullptr) == nullptr)
      return 0;
    // sh_info of a symbol table is the index of its first global symbol, so smaller indices are
    // local and get their address from their section.
    if (symndx < t->symtab_header.sh_info) {
      kel_section *s = kel_section_from_elf_index(obj, sym.st_shndx);
      // A section without an output section, or sent to the absolute one, was dropped; its symbols
      // count as 0.
      if (s == nullptr || s->output_section == nullptr ||
          kel_is_abs_section(s->output_section))
        return 0;
      return s->output_section->vma + s->output_offset + sym.st_value;
    }
    // The hash array starts at the first global symbol: with sh_info 5, symbol 7 is element 2.
    // Links are followed to the entry that holds the definition.
    kel_elf_link_hash_entry *h = kel_elf_link::follow_links(
        t->link_sym_hashes[symndx - t->symtab_header.sh_info]);
    if (h == nullptr || !kel_elf_link::is_defined(h)) return 0;
    kel_section *s = h->root.u.def.section;
    if (s->output_section == nullptr || kel_is_abs_section(s->output_section))
      return 0;
    return s->output_section->vma + s->output_offset + h->root.u.def.value;
  }

  // Applies the PC-relative and absolute relocations of S to its contents
  // as a final link does, then writes the edited section.
  bool write_eh(kel_section *s) {
    // The buffer keeps the layout of the unedited input while relocations are applied; the writer
    // then gets it and does the editing. Hence the contents are addressed by r_offset and not by
    // the mapped offset.
    uint8_t *contents = nullptr;
    if (!kel_malloc_and_get_section(s->owner, s, &contents)) return false;
    elf_rela *rels = _kel_elf_link_read_relocs(s->owner, s, nullptr, nullptr,
                                               false);
    for (uint32_t i = 0; rels != nullptr && i < s->reloc_count; ++i) {
      const elf_rela &r = rels[i];
      const kel_vma mapped =
          _kel_elf_eh_frame_section_offset(out.get(), &info, s, r.r_offset);
      // All ones means that the field belongs to a dropped entry. The other special answer, -2, is
      // not skipped: the address is still stored, and the writer needs it to make the field
      // PC-relative.
      if (mapped == static_cast<kel_vma>(-1)) continue;
      const uint64_t v = symbol_value(s->owner, r) + r.r_addend;
      const uint64_t place =
          s->output_section->vma + s->output_offset + r.r_offset;
      const uint32_t type = static_cast<uint32_t>(r.r_info);
      if (type == 2 /* PC32 */) {
        // Keeps the low 32 bits, which is right for negative distances too: a target of 0x1000
        // seen from 0x40020 gives -0x3f020, stored as 0xfffc0fe0.
        const uint32_t w = static_cast<uint32_t>(v - place);
        std::memcpy(contents + r.r_offset, &w, 4);
      } else if (type == 1 /* 64 */) {
        std::memcpy(contents + r.r_offset, &v, 8);
      }
    }
    // The relocations were read with false as the last argument and belong to this function, as
    // does the contents buffer.
    free(rels);
    const bool ok = _kel_elf_write_section_eh_frame(out.get(), &info, s, contents);
    free(contents);
    return ok;
  }

  // Matches the end of the file name, as an input may carry a directory. The result is false for
  // an unknown file and for a missing section as well as for a kept one.
  bool section_removed(const std::string &file, const char *name) {
    for (const auto &obj : inputs) {
      const std::string fn = obj->filename;
      if (fn.size() >= file.size() &&
          fn.compare(fn.size() - file.size(), file.size(), file) == 0) {
        kel_section *s = kel_get_section_by_name(obj.get(), name);
        return s != nullptr && (s->flags & KEL_SEC_EXCLUDE) != 0;
      }
    }
    return false;
  }

  // Closes the inputs, last one first, and then the output. Tests that hand the output to
  // llvm-dwarfdump or llvm-readelf do so after this call.
  void close_all() {
    while (!inputs.empty()) inputs.pop_back();
    out.reset();
  }
};

// The CIEs and FDE ranges llvm-dwarfdump reads in FILE's ".eh_frame".
struct frames {
  // The ranges are lengths, so two outputs with different layouts can be compared, and a multiset
  // keeps equal lengths apart. The starts stay in the order of the file.
  int cies = 0;
  std::multiset<uint64_t> ranges;
  std::vector<uint64_t> starts;
};
frames read_frames(const std::string &file) {
  frames f;
  std::istringstream in(run_output("llvm-dwarfdump --eh-frame " + file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" CIE") != std::string::npos &&
        line.find("FDE") == std::string::npos)
      ++f.cies;
    const size_t pc = line.find("pc=");
    if (line.find(" FDE ") != std::string::npos && pc != std::string::npos) {
      // For "pc=00001000...00001010" the first conversion stops at the dots and gives 0x1000, the
      // second starts after them and gives 0x1010, so the range is 0x10.
      const uint64_t a = std::stoull(line.substr(pc + 3), nullptr, 16);
      const uint64_t b =
          std::stoull(line.substr(line.find("...", pc) + 3), nullptr, 16);
      f.ranges.insert(b - a);
      f.starts.push_back(a);
    }
  }
  return f;
}

// _start_fn reaches catcher, thrower and entry; nothing calls the two unused functions. noinline
// keeps each function separate, with a frame of its own that collection can drop.
const char *const e1_src = R"(
struct E { int v; };
__attribute__((noinline)) void thrower(int x) { if (x) throw E{x}; }
__attribute__((noinline)) int catcher(int x) {
  try { thrower(x); } catch (E &e) { return e.v; }
  return 0;
}
__attribute__((noinline)) int unused_catcher(int x) {
  try { thrower(x + 1); } catch (E &e) { return e.v + 1; }
  return 1;
}
__attribute__((noinline)) int unused_plain(int x) { return x * 5; }
extern "C" int entry(int x);
extern "C" int _start_fn(int x) { return catcher(x) + entry(x); }
)";
const char *const e2_src = R"(
struct F { int v; };
__attribute__((noinline)) void thrower2(int x) { if (x > 3) throw F{x}; }
extern "C" int entry(int x) {
  try { thrower2(x); } catch (F &f) { return f.v; }
  return 2;
}
__attribute__((noinline)) int unused2(int x) {
  try { thrower2(x); } catch (...) { return 9; }
  return 3;
}
)";

class EhFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(kel_test::write_text("eh1.cpp", e1_src).empty());
    ASSERT_FALSE(kel_test::write_text("eh2.cpp", e2_src).empty());
    // One section per function is what lets unused functions be collected one by one.
    for (const char *n : {"eh1", "eh2"})
      run_ok(std::string("clang++ -c -O1 -ffunction-sections -fdata-sections ") +
             n + ".cpp -o " + n + ".o");
    // The reference keeps the same root, _start_fn, as the tests do. No C++ runtime is linked, so
    // its symbols stay unresolved and are ignored.
    run_ok("ld.lld --gc-sections -e _start_fn --unresolved-symbols=ignore-all "
           "eh1.o eh2.o -o eh.ref");
  }
};

TEST_F(EhFrame, CollectedEditedAndWrittenLikeTheReference) {
  eh_link link({"eh1.o", "eh2.o"});
  // A list of one name, the counterpart of "-e _start_fn" in the reference link.
  kel_sym_chain keep{nullptr, "_start_fn"};
  link.info.gc_keep_symbols = &keep;
  link.info.eh_frame_hdr_kind = 1;
  // The steps from here build on each other: collection decides which code stays, placing gives it
  // addresses, discarding drops the dead frames, the header is sized from the FDEs left, and the
  // frames are written before the header that indexes them.
  ASSERT_TRUE(kel_elf_gc_sections(link.out.get(), &link.info));
  for (kel_section *s : link.eh_inputs()) {
    // Kind 3 marks an ".eh_frame" that was parsed and can be edited; a section that could not be
    // read stays at 0.
    ASSERT_EQ(s->info_kind, 3u) << s->owner->filename;
    EXPECT_EQ(kel_elf_tdata(s->owner)->eh_frame_section, s);
  }
  // The mangled name of unused_catcher(int), whose name is 14 characters long.
  EXPECT_TRUE(link.section_removed("eh1.o", ".text._Z14unused_catcheri"));
  link.place_inputs();
  ASSERT_TRUE(_kel_elf_maybe_strip_eh_frame_hdr(&link.info));
  ASSERT_EQ(link.htab->eh_info.hdr_section, link.hdr);
  kel_elf_link_hash_entry *sym = link.lookup("__GNU_EH_FRAME_HDR");
  ASSERT_NE(sym, nullptr);
  EXPECT_EQ(KEL_ELF_VISIBILITY(sym->st_other), STV_HIDDEN);
  EXPECT_TRUE(link.htab->eh_info.u.dwarf.search_table);
  link.discard_all();
  ASSERT_TRUE(_kel_elf_discard_section_eh_frame_hdr(link.out.get(), &link.info));
  const uint32_t fdes = link.htab->eh_info.u.dwarf.fde_count;
  // 12 fixed bytes are the version, three encodings, the 4-byte frame pointer and the 4-byte
  // count. Each FDE adds two 4-byte words, so 5 FDEs would make 52 bytes.
  EXPECT_EQ(link.hdr->size, 12u + 8u * fdes);
  // An executable, so that the header has its segment.
  link.out->flags |= KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED;
  // Writing a section also records its FDEs for the search table, so the header has to wait until
  // the last one is written.
  for (kel_section *s : link.eh_inputs()) ASSERT_TRUE(link.write_eh(s));
  ASSERT_TRUE(_kel_elf_write_section_eh_frame_hdr(link.out.get(), &link.info));
  link.close_all();

  // llvm-readelf checks the table's order and its FDEs.
  const std::string unwind = run_output("llvm-readelf -u eh.out");
  EXPECT_EQ(unwind.find("warning"), std::string::npos) << unwind;
  EXPECT_EQ(unwind.find("error"), std::string::npos) << unwind;
  EXPECT_NE(unwind.find("fde_count: " + std::to_string(fdes)), std::string::npos)
      << unwind;

  const frames ours = read_frames("eh.out");
  const frames ref = read_frames("eh.ref");
  EXPECT_EQ(ours.cies, ref.cies);
  EXPECT_EQ(ours.ranges, ref.ranges);
  EXPECT_EQ(ours.ranges.size(), fdes);
  EXPECT_FALSE(said("warning"));

  // The header: version 1, the table sorted, each entry naming an FDE
  // start that llvm-dwarfdump found.
  const std::string bytes = kel_test::read_file(path("eh.out"));
  uint64_t hdr_off = 0;
  {
    std::istringstream in(run_output("llvm-readelf -S --wide eh.out"));
    std::string line;
    while (std::getline(in, line)) {
      // The closing bracket and the trailing space pin the match to the name column. Skipping two
      // characters leaves name, type, address and file offset, the last in hexadecimal.
      const size_t at = line.find("] .eh_frame_hdr ");
      if (at == std::string::npos) continue;
      std::istringstream f(line.substr(at + 2));
      std::string name, type, addr, off;
      f >> name >> type >> addr >> off;
      hdr_off = std::stoull(off, nullptr, 16);
    }
  }
  // Offset 0 holds the ELF header, so 0 can only mean that the section was not found.
  ASSERT_NE(hdr_off, 0u);
  const auto *h = reinterpret_cast<const uint8_t *>(bytes.data()) + hdr_off;
  EXPECT_EQ(h[0], 1);
  // The DWARF pointer encodings of the frame pointer (PC-relative, signed 4 bytes), the count
  // (unsigned 4 bytes) and the table (relative to the header, signed 4 bytes).
  EXPECT_EQ(h[1], 0x1b);
  EXPECT_EQ(h[2], 0x03);
  EXPECT_EQ(h[3], 0x3b);
  // The pointer is relative to its own field at 0x50004: 0x40000 - 0x50004 is stored as
  // 0xfffefffc, and the unsigned sum wraps back to 0x40000.
  EXPECT_EQ(le32(h + 4) + 0x50000 + 4, 0x40000u);
  ASSERT_EQ(le32(h + 8), fdes);
  std::vector<uint64_t> starts = ours.starts;
  // llvm-dwarfdump lists the FDEs in file order while the table is in address order.
  std::sort(starts.begin(), starts.end());
  for (uint32_t i = 0; i < fdes; ++i) {
    // Entries are signed distances from the header: code at 0x1000 is stored as 0xfffb1000, that
    // is -0x4f000. Without the signed cast the sum would come out 4 GiB too high.
    const uint64_t loc = 0x50000 + static_cast<int32_t>(le32(h + 12 + 8 * i));
    EXPECT_EQ(loc, starts[i]) << i;
  }
}

// The FDEs of code that collection removed go even while the removed
// sections have no output section yet.
TEST_F(EhFrame, FdesOfCollectedCodeGoBeforeItIsPlaced) {
  eh_link link({"eh1.o", "eh2.o"}, KEL_LINK_OUTPUT_PDE, "eh3.out");
  kel_sym_chain keep{nullptr, "_start_fn"};
  link.info.gc_keep_symbols = &keep;
  ASSERT_TRUE(kel_elf_gc_sections(link.out.get(), &link.info));
  // Leaves the output section of removed code null, so discarding has to recognise dead code by
  // other means than the absolute section.
  link.place_inputs(false);
  link.discard_all();
  EXPECT_EQ(link.htab->eh_info.u.dwarf.fde_count,
            read_frames("eh.ref").ranges.size());
}

// Identical CIEs of two inputs end as one.
TEST_F(EhFrame, IdenticalCiesAreShared) {
  eh_link link({"eh1.o", "eh2.o"}, KEL_LINK_OUTPUT_PDE, "eh2.out");
  kel_sym_chain keep{nullptr, "_start_fn"};
  link.info.gc_keep_symbols = &keep;
  ASSERT_TRUE(kel_elf_gc_sections(link.out.get(), &link.info));
  link.place_inputs();
  link.discard_all();
  // Both objects come from one compiler with the same options, so they carry identical CIEs. The
  // merged flag is counted separately because the number of kept CIEs alone does not show that
  // sharing took place.
  int kept_cies = 0, merged = 0;
  for (kel_section *s : link.eh_inputs()) {
    // section_info holds this type for an ".eh_frame" that has been parsed.
    auto *si = static_cast<kel_elf_eh_frame_sec_info *>(
        kel_elf_section_data_of(s)->section_info);
    for (uint32_t i = 0; i < si->entry_count; ++i) {
      const kel_elf_eh_cie_fde &e = si->entry[i];
      if (!e.is_cie) continue;
      if (!e.removed) ++kept_cies;
      if (e.u.cie.merged) ++merged;
    }
  }
  EXPECT_EQ(kept_cies, read_frames("eh.ref").cies);
  EXPECT_GE(merged, 1);
}

}  // namespace eh_test

namespace eh_test {

// A CIE of VERSION with augmentation AUG and the rest FIELDS, its length
// computed by the assembler.
std::string cie(int n, int version, const std::string &aug,
                const std::string &fields) {
  // The length does not count the length word itself, hence the first label after it. The zero
  // word that follows marks the entry as a CIE. N goes into the labels and so must differ between
  // the CIEs of one object; padding with zeros adds DW_CFA_nop instructions.
  const std::string a = "c" + std::to_string(n) + "a";
  const std::string b = "c" + std::to_string(n) + "b";
  return "  .long " + b + "-" + a + "\n" + a + ":\n  .long 0\n  .byte " +
         std::to_string(version) + "\n  .asciz \"" + aug + "\"\n" + fields +
         "  .balign 4, 0\n" + b + ":\n";
}

// An FDE of the CIE at label CIE_START for the function F, with BODY after
// the initial location.
std::string fde(int n, const std::string &cie_start, const std::string &f,
                const std::string &body) {
  // The CIE pointer is the distance from its own field back to the CIE's length word, so CIE_START
  // has to label that word; "cs+4" therefore names no CIE. The address is written PC-relative, to
  // match encoding 0x1b in the CIE.
  const std::string a = "f" + std::to_string(n) + "a";
  const std::string b = "f" + std::to_string(n) + "b";
  return "  .long " + b + "-" + a + "\n" + a + ":\n  .long " + a + "-" +
         cie_start + "\n" + "  .long " + f + "-.\n" + body +
         "  .balign 4, 0\n" + b + ":\n";
}

// Ends inside ".eh_frame", so whatever is appended becomes its contents.
const std::string text_part =
    "  .section .text.f,\"ax\",@progbits\nf: ret\n"
    "  .section .eh_frame,\"a\",@unwind\n";
// Code alignment 1, data alignment -8 (0x78 as a signed LEB128), return address column 16, one
// byte of augmentation data, and the PC-relative signed 4-byte encoding.
const std::string std_fields = "  .byte 1, 0x78, 0x10, 1, 0x1b\n";
// An address range of 1, then no augmentation data.
const std::string fde_body = "  .long 1\n  .byte 0\n";

struct malformed_case {
  const char *name;
  std::string eh_frame;
};

// Each entry breaks one rule of the format. The ".fill 299, 1, 0x80" lines write a LEB128 number
// of 300 bytes, which pushes the field after it past offset 255 of its entry. 0xffffffff as a
// length announces the 64-bit format. A length of 0x100 exceeds its few-byte section. In the last
// case the length 8 covers just the CIE pointer and the address, so the range would lie outside
// the entry.
std::vector<malformed_case> malformed_cases() {
  const std::string start = "cs:\n";
  return {
      {"cie_version_2", cie(1, 2, "zR", std_fields)},
      {"augmentation_of_20_characters",
       cie(1, 1, "zRzRzRzRzRzRzRzRzRzR", std_fields)},
      {"personality_twice",
       cie(1, 1, "zPP", "  .byte 1, 0x78, 0x10, 18, 0\n  .quad pa\n"
                        "  .byte 0\n  .quad pb\n")},
      {"personality_beyond_255_bytes",
       cie(1, 1, "zP", "  .fill 299, 1, 0x80\n  .byte 0, 0x78, 0x10, 9, 0\n"
                       "  .quad pa\n")},
      {"lsda_beyond_255_bytes",
       start + cie(1, 1, "zLR", "  .byte 1, 0x78, 0x10, 2, 0x1b, 0x1b\n") +
           fde(1, "cs", "f",
               "  .long 1\n  .fill 299, 1, 0x80\n  .byte 0\n  .long 0\n")},
      {"dwarf64_length", "  .long 0xffffffff\n  .quad 8\n  .quad 0\n"},
      {"entry_past_the_section", "  .long 0x100\n  .long 0\n  .byte 1\n"},
      {"length_word_cut_short", "  .byte 1, 2\n"},
      {"fde_without_its_cie",
       start + cie(1, 1, "zR", std_fields) +
           fde(1, "cs+4", "f", fde_body)},
      {"unknown_instruction",
       cie(1, 1, "zR", std_fields + "  .byte 0x3f\n")},
      {"set_loc_in_a_cie",
       cie(1, 1, "zR", std_fields + "  .byte 0x01\n  .quad 0\n")},
      {"unknown_augmentation", cie(1, 1, "zX", std_fields)},
      {"version_4_address_size",
       cie(1, 4, "zR", "  .byte 4, 0\n" + std_fields)},
      {"terminator_in_the_middle",
       "  .long 0\n" + std::string("cs:\n") + cie(1, 1, "zR", std_fields) +
           fde(1, "cs", "f", fde_body)},
      {"fde_running_past_its_entry",
       start + cie(1, 1, "zR", std_fields) +
           "  .long 8\nfx:\n  .long fx-cs\n  .long f-.\n"},
  };
}

TEST_F(EhFrame, MalformedSectionsAreCopiedWithoutATable) {
  int n = 0;
  const std::string good = "cs:\n" + cie(1, 1, "zR", std_fields) +
                           fde(1, "cs", "f", fde_body);
  std::vector<malformed_case> cases = malformed_cases();
  // The control case: it shows that the surrounding assembly parses, so the refusals come from the
  // broken part.
  cases.push_back({"well_formed", good});
  for (const malformed_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "ehbad" + std::to_string(n++) + ".o";
    // The data labels are there for the cases that name a personality, and are added to each file
    // so that one template serves for all.
    assemble(file, text_part + c.eh_frame +
                       "  .data\npa: .quad 0\npb: .quad 0\n");
    eh_link link({file});
    // Set by hand so that a refusal can be seen to clear it.
    link.htab->eh_info.u.dwarf.search_table = true;
    kel *obj = link.inputs[0].get();
    kel_section *sec = kel_get_section_by_name(obj, ".eh_frame");
    ASSERT_NE(sec, nullptr);
    kel_elf_reloc_cookie cookie;
    ASSERT_TRUE(kel_elf_link::init_reloc_cookie_for_section(&cookie, &link.info, sec));
    _kel_elf_parse_eh_frame(obj, &link.info, sec, &cookie);
    kel_elf_link::fini_reloc_cookie_for_section(&cookie, sec);
    kel_section *text = kel_get_section_by_name(obj, ".text.f");
    // The same three results are checked as for the broken sections, with the opposite outcome.
    if (std::string(c.name) == "well_formed") {
      EXPECT_EQ(sec->info_kind, 3u);
      EXPECT_TRUE(link.htab->eh_info.u.dwarf.search_table);
      EXPECT_NE(kel_elf_section_data_of(text)->fde_list, nullptr);
      continue;
    }
    EXPECT_EQ(sec->info_kind, 0u);
    EXPECT_FALSE(link.htab->eh_info.u.dwarf.search_table);
    // A refusal must not leave FDEs attached to the code section, even if some had been read
    // before the error.
    EXPECT_EQ(kel_elf_section_data_of(text)->fde_list, nullptr);
    // One message per section, however the parse failed; the link's constructor emptied the list.
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], ": error in " + file +
                              "(.eh_frame); no .eh_frame_hdr table will be "
                              "created.\n");
  }
}

// Absolute FDE addresses in a shared object: made PC-relative, so their
// relocations go; removed FDEs map to all ones; zero-range FDEs and the
// trailing padding of entries are dropped.
TEST_F(EhFrame, OffsetsOfEditedSectionsInASharedObject) {
  // FDEs with absolute 8-byte addresses; the last has a range of 0.
  std::string asm_text =
      "  .section .text.a,\"ax\",@progbits\na: ret\n"
      "  .section .text.b,\"ax\",@progbits\nb: ret\n"
      "  .section .eh_frame,\"a\",@unwind\ncs:\n" +
      cie(1, 1, "zR", "  .byte 1, 0x78, 0x10, 1, 0x00\n");
  // Label number, function and address range of each FDE; the third repeats "a" with a range of 0.
  for (const auto &[n, f, range] :
       std::vector<std::tuple<int, std::string, int>>{
           {1, "a", 1}, {2, "b", 1}, {3, "a", 0}}) {
    const std::string l = "f" + std::to_string(n);
    asm_text += "  .long " + l + "b-" + l + "a\n" + l + "a:\n  .long " + l +
                "a-cs\n  .quad " + f + "\n";
    if (range == 0)
      asm_text += "  .quad 0\n";
    else
      asm_text += "  .quad 1\n";
    // No augmentation data, then an advance by one and six DW_CFA_nop bytes. The entry takes 4 + 4
    // + 8 + 8 + 1 + 7 = 32 bytes, of which the last six can go.
    asm_text += "  .byte 0\n  .byte 0x41, 0, 0, 0, 0, 0, 0\n" + l + "b:\n";
  }
  assemble("ehabs.o", asm_text);
  eh_link link({"ehabs.o"}, KEL_LINK_OUTPUT_PDE, "ehabs.out");
  // The frames are edited for a shared object.
  link.info.output_kind = KEL_LINK_OUTPUT_SHARED;
  kel *obj = link.inputs[0].get();
  kel_section *sec = kel_get_section_by_name(obj, ".eh_frame");
  kel_section *b = kel_get_section_by_name(obj, ".text.b");
  // Plays the part of section collection. It comes before place_inputs, which sends excluded
  // sections to the absolute section.
  b->flags |= KEL_SEC_EXCLUDE;
  link.place_inputs();
  kel_elf_reloc_cookie cookie;
  ASSERT_TRUE(kel_elf_link::init_reloc_cookie_for_section(&cookie, &link.info, sec));
  _kel_elf_parse_eh_frame(obj, &link.info, sec, &cookie);
  kel_elf_link::fini_reloc_cookie_for_section(&cookie, sec);
  ASSERT_EQ(sec->info_kind, 3u);
  EXPECT_TRUE(said("discarding zero address range FDE in ehabs.o(.eh_frame)."));
  link.discard_all();
  EXPECT_FALSE(said("prevents .eh_frame_hdr"));
  auto *si = static_cast<kel_elf_eh_frame_sec_info *>(
      kel_elf_section_data_of(sec)->section_info);
  // Entries keep the input's order: the CIE, then the FDEs for "a", for "b" and for the empty
  // range. Removed ones stay in the array with their flag set.
  ASSERT_EQ(si->entry_count, 4u);
  const kel_elf_eh_cie_fde &c = si->entry[0];
  const kel_elf_eh_cie_fde &fa = si->entry[1];
  const kel_elf_eh_cie_fde &fb = si->entry[2];
  const kel_elf_eh_cie_fde &fz = si->entry[3];
  EXPECT_TRUE(c.is_cie && c.make_relative && !c.removed);
  EXPECT_TRUE(fa.make_relative);
  EXPECT_FALSE(fa.removed);
  EXPECT_TRUE(fb.removed);
  EXPECT_TRUE(fz.removed);
  // The trailing DW_CFA_nop bytes do not count.
  EXPECT_EQ(fa.size, 4u + 4 + 8 + 8 + 1 + 1);
  // Each kept entry is padded to 8 bytes: the CIE takes 24 and the 26-byte FDE takes 32, so 56
  // bytes are left.
  EXPECT_EQ(sec->size, ((uint64_t{c.size} + 7) & ~7ull) + ((fa.size + 7) & ~7u));
  kel *out = link.out.get();
  const auto map = [&](kel_vma off) {
    return _kel_elf_eh_frame_section_offset(out, &link.info, sec, off);
  };
  // The address field sits 8 bytes into an FDE, after the length and the CIE pointer. -2 says that
  // the field stays but needs no relocation; -1, below, says that its entry is gone.
  EXPECT_EQ(map(fa.offset + 8), static_cast<kel_vma>(-2));
  EXPECT_EQ(map(fb.offset + 8), static_cast<kel_vma>(-1));
  EXPECT_EQ(map(fa.offset + 4), fa.new_offset + 4u);
  // raw_size is the size before editing, so an offset 4 bytes past the old end maps to 4 bytes
  // past the new one.
  EXPECT_EQ(map(sec->raw_size + 4), sec->size + 4);

  // Written, the address is PC-relative and still names "a".
  ASSERT_TRUE(link.write_eh(sec));
  link.close_all();
  const std::string dump = run_output("llvm-dwarfdump --eh-frame ehabs.out");
  // The CIE's encoding byte was 0x00, an absolute address. Made PC-relative with signed 8 bytes it
  // is 0x1c, which fits the 8-byte fields already there.
  EXPECT_NE(dump.find("Augmentation data:     1C"), std::string::npos) << dump;
  const frames f = read_frames("ehabs.out");
  ASSERT_EQ(f.starts.size(), 1u) << dump;
  // ".text.a" is the first code placed, at the start of ".text".
  EXPECT_EQ(f.starts[0], 0x1000u);
  EXPECT_EQ(f.cies, 1);
}

// A data-relative FDE address needs the GOT symbol as its base.
TEST_F(EhFrame, ADataRelativeFdeWithoutTheGotSymbolFails) {
  // Encoding 0x3b makes the address data-relative. The R_X86_64_NONE relocation ties the field to
  // "f" without changing its bytes: write_eh ignores that type, so 0x1234 reaches the writer as it
  // stands.
  assemble("ehdatarel.o",
           text_part + "cs:\n" +
               cie(1, 1, "zR", "  .byte 1, 0x78, 0x10, 1, 0x3b\n") +
               "  .long f1b-f1a\nf1a:\n  .long f1a-cs\n"
               "  .reloc ., R_X86_64_NONE, f\n  .long 0x1234\n"
               "  .long 1\n  .byte 0\n  .balign 4, 0\nf1b:\n");
  eh_link link({"ehdatarel.o"});
  link.place_inputs();
  kel *obj = link.inputs[0].get();
  kel_section *sec = kel_get_section_by_name(obj, ".eh_frame");
  kel_elf_reloc_cookie cookie;
  ASSERT_TRUE(kel_elf_link::init_reloc_cookie_for_section(&cookie, &link.info, sec));
  _kel_elf_parse_eh_frame(obj, &link.info, sec, &cookie);
  kel_elf_link::fini_reloc_cookie_for_section(&cookie, sec);
  ASSERT_EQ(sec->info_kind, 3u);
  link.discard_all();
  // No dynamic sections were made in this link, so there is no GOT symbol to serve as the base.
  ASSERT_EQ(link.htab->got_symbol, nullptr);
  kel_set_error(kel_error_none);
  EXPECT_FALSE(link.write_eh(sec));
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  EXPECT_TRUE(said("ehdatarel.o(.eh_frame): data-relative FDE address "
                   "without a GOT symbol"));
  link.close_all();
}

// The search table's checks: FDEs of one range are no overlap; others are,
// and so is code more than 2 GiB from the header in a 64-bit output.
TEST_F(EhFrame, HeaderTableChecks) {
  struct row {
    const char *name;
    std::vector<kel_elf_eh_frame_array_entry> entries;
    bool ok;
    const char *message;
  };
  // Entries are code start, range and FDE address. 0x1010 begins exactly where 0x1000 + 0x10 ends,
  // so it does not overlap, whereas 0x1008 does. The last row puts code 0x90000000 above the
  // header, beyond the 0x7fffffff a signed 4-byte distance can hold.
  const row rows[] = {
      {"same_range_twice",
       {{0x1000, 0x10, 0x40000}, {0x1000, 0x10, 0x40020}, {0x1010, 4, 0x40040}},
       true, nullptr},
      {"overlapping",
       {{0x1000, 0x10, 0x40000}, {0x1008, 0x10, 0x40020}},
       false, ".eh_frame_hdr refers to overlapping FDEs."},
      {"beyond_2_gib",
       {{0x1000, 0x10, 0x40000}, {0x50000ull + 0x90000000ull, 4, 0x40020}},
       false, ".eh_frame_hdr entry overflow."},
  };
  int n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    eh_link link({}, KEL_LINK_OUTPUT_PDE, "ehhdr" + std::to_string(n++) + ".out");
    link.info.eh_frame_hdr_kind = 1;
    // The FDE addresses in the rows, up to 0x40040, fall inside 0x40000 to 0x40100.
    link.eh->size = 0x100;
    kel_elf_eh_frame_hdr_info &hi = link.htab->eh_info;
    hi.u.dwarf.search_table = true;
    hi.u.dwarf.fde_count = static_cast<uint32_t>(r.entries.size());
    // Sizes the header, so search_table and fde_count have to be set first.
    ASSERT_TRUE(_kel_elf_discard_section_eh_frame_hdr(link.out.get(), &link.info));
    // The writer records the table in reverse; it is sorted when written.
    auto *table = static_cast<kel_elf_eh_frame_array_entry *>(
        malloc(r.entries.size() * sizeof(kel_elf_eh_frame_array_entry)));
    for (size_t i = 0; i < r.entries.size(); ++i)
      table[i] = r.entries[r.entries.size() - 1 - i];
    hi.u.dwarf.table_entries = table;
    // As many entries recorded as FDEs counted, the state after all frames have been written.
    hi.array_count = hi.u.dwarf.fde_count;
    kel_set_error(kel_error_none);
    EXPECT_EQ(_kel_elf_write_section_eh_frame_hdr(link.out.get(), &link.info), r.ok);
    if (r.message != nullptr) {
      EXPECT_TRUE(said(r.message));
      EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    } else {
      EXPECT_TRUE(lines().empty());
    }
    // The writer gives up the table on failure as well as on success, which is why it was
    // allocated with malloc above.
    EXPECT_EQ(hi.u.dwarf.table_entries, nullptr);
    link.close_all();
  }
}

// A header sized without the table is written without one, encodings
// 0xff, even when the table was asked for later.
TEST_F(EhFrame, AHeaderSizedWithoutATableHasNone) {
  eh_link link({}, KEL_LINK_OUTPUT_PDE, "ehnotable.out");
  link.info.eh_frame_hdr_kind = 1;
  link.eh->size = 0x100;
  kel_elf_eh_frame_hdr_info &hi = link.htab->eh_info;
  hi.u.dwarf.fde_count = 2;
  ASSERT_TRUE(_kel_elf_discard_section_eh_frame_hdr(link.out.get(), &link.info));
  // Version, three encodings and the 4-byte frame pointer, with neither count nor table.
  EXPECT_EQ(link.hdr->size, 8u);
  // Two entries are now on hand, but the section has no room beyond its 8 bytes, so the size fixed
  // earlier must win.
  hi.u.dwarf.search_table = true;
  hi.u.dwarf.table_entries = static_cast<kel_elf_eh_frame_array_entry *>(
      calloc(2, sizeof(kel_elf_eh_frame_array_entry)));
  hi.array_count = 2;
  EXPECT_TRUE(_kel_elf_write_section_eh_frame_hdr(link.out.get(), &link.info));
  link.close_all();
  const std::string out = run_output("llvm-readelf -x .eh_frame_hdr ehnotable.out");
  // The dump shows bytes in memory order: version 1, the frame pointer's encoding, then 0xff twice
  // for the omitted count and table.
  EXPECT_NE(out.find("0x00050000 011bffff"), std::string::npos) << out;
}

TEST_F(EhFrame, WithoutFramesTheHeaderGoes) {
  assemble("ehnone.o", "  .text\n  .globl f\nf: ret\n");
  eh_link link({"ehnone.o"});
  link.info.eh_frame_hdr_kind = 1;
  link.place_inputs();
  ASSERT_TRUE(_kel_elf_maybe_strip_eh_frame_hdr(&link.info));
  // The header is dropped in three places: the link forgets it, the output section is excluded,
  // and the symbol that would name it is not created.
  EXPECT_EQ(link.htab->eh_info.hdr_section, nullptr);
  EXPECT_NE(link.hdr->flags & KEL_SEC_EXCLUDE, 0u);
  EXPECT_EQ(link.lookup("__GNU_EH_FRAME_HDR"), nullptr);
}

// The compact scheme: an output section holding something other than the
// header and the entry sections, and entries out of order.
TEST_F(EhFrame, CompactEntriesChecks) {
  kel_test::captured_reports reports;
  assemble("ehcompact.o",
           "  .section .text.c,\"ax\",@progbits\n  .fill 64, 1, 0x90\n"
           "  .section .eh_frame_entry,\"a\",@progbits\n"
           "  .long 0x100, 0\n  .long 0x80, 0\n");
  eh_link link({"ehcompact.o"});
  kel *obj = link.inputs[0].get();
  kel_section *entry = kel_get_section_by_name(obj, ".eh_frame_entry");
  kel_section *text = kel_get_section_by_name(obj, ".text.c");
  link.place_inputs();
  // The header's output section doubles as the one that holds the compact entries.
  kel_section *osec = link.hdr;
  // An 8-byte header followed by the entries: 8 + 16 = 24 bytes.
  osec->size = 8 + entry->size;
  entry->output_section = osec;
  entry->info_kind = 6;
  // For a compact entry section this field holds the code section that it describes.
  kel_elf_section_data_of(entry)->section_info = text;
  kel_elf_eh_frame_hdr_info &hi = link.htab->eh_info;
  hi.is_compact = true;
  hi.array_count = 1;
  hi.u.compact.entry_capacity = 1;
  hi.u.compact.entry_sections =
      static_cast<kel_section **>(malloc(sizeof(kel_section *)));
  hi.u.compact.entry_sections[0] = entry;
  kel_link_order *lo = kel_new_link_order(link.out.get(), osec);
  // A data order is neither the header nor an entry section, which is what the fixup has to
  // refuse.
  lo->type = kel_link_order_data;
  EXPECT_FALSE(_kel_elf_fixup_eh_frame_hdr(&link.info));
  ASSERT_FALSE(reports.lines().empty());
  // These reports are kept as bare format strings, unlike those in lines(), where the arguments
  // are filled in.
  EXPECT_EQ(reports.lines().back(), "Invalid contents in %s section");

  uint8_t *contents = nullptr;
  ASSERT_TRUE(kel_malloc_and_get_section(obj, entry, &contents));
  // Right after the 8-byte header. The second address, 0x80, is lower than the first, 0x100, which
  // the writer reports.
  entry->output_offset = 8;
  EXPECT_FALSE(_kel_elf_write_section_eh_frame_entry(link.out.get(), &link.info,
                                                     entry, contents));
  EXPECT_EQ(reports.lines().back(), "%B: %s not in order");
  free(contents);
  link.close_all();
}

}  // namespace eh_test

namespace eh_test {

// Every byte of a real ".eh_frame" replaced in turn by hostile values:
// parsing, discarding, offset mapping and writing stay inside their
// buffers, and a section they cannot read is left unedited.
TEST_F(EhFrame, MutatedFramesAreReadSafely) {
  eh_link link({"eh1.o"}, KEL_LINK_OUTPUT_PDE, "ehmut.out");
  kel *obj = link.inputs[0].get();
  kel_section *sec = kel_get_section_by_name(obj, ".eh_frame");
  ASSERT_NE(sec, nullptr);
  link.place_inputs();
  // discard_all is not used here, so the one input is put at the start of the output section by
  // hand.
  sec->output_offset = 0;
  link.eh->size = 4096;
  uint8_t *original = nullptr;
  ASSERT_TRUE(kel_malloc_and_get_section(obj, sec, &original));
  const uint64_t size = sec->size;
  std::vector<uint8_t> bytes(original, original + size);
  free(original);
  // With KEL_SEC_IN_MEMORY set, the library reads this buffer in place of the file, so a changed
  // byte takes effect without assembling a new object.
  sec->contents = bytes.data();
  sec->flags |= KEL_SEC_IN_MEMORY;
  int edited = 0, refused = 0;
  for (uint64_t at = 0; at < size; ++at) {
    // Flipping the top bit turns the continuation of a LEB128 number on or off, and so moves the
    // fields after it; 0x1b becomes 0x9b.
    for (const uint8_t value : {uint8_t{0x00}, uint8_t{0xff},
                                static_cast<uint8_t>(bytes[at] ^ 0x80)}) {
      const uint8_t keep = bytes[at];
      bytes[at] = value;
      // Undoes what the last round left on the section: its kind, the size that discarding shrank,
      // and the parsed entries. The code sections' FDE lists go too, since they refer to those
      // entries.
      sec->info_kind = 0;
      sec->size = size;
      sec->raw_size = 0;
      kel_elf_section_data_of(sec)->section_info = nullptr;
      for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
        kel_elf_section_data_of(s)->fde_list = nullptr;
      // Each round is a link of its own.
      kel_elf_eh_frame_hdr_info &hi = link.htab->eh_info;
      // Writing records FDEs here and no header is written to use them up, so the table is freed
      // before the next round starts its own.
      free(hi.u.dwarf.table_entries);
      hi.u.dwarf.table_entries = nullptr;
      hi.u.dwarf.fde_count = 0;
      hi.array_count = 0;
      hi.u.dwarf.search_table = true;
      kel_elf_reloc_cookie cookie;
      ASSERT_TRUE(
          kel_elf_link::init_reloc_cookie_for_section(&cookie, &link.info, sec));
      _kel_elf_parse_eh_frame(obj, &link.info, sec, &cookie);
      if (sec->info_kind == 3) {
        ++edited;
        _kel_elf_discard_section_eh_frame(obj, &link.info, sec,
                                          kel_elf_reloc_symbol_deleted_p,
                                          &cookie);
        auto *si = static_cast<kel_elf_eh_frame_sec_info *>(
            kel_elf_section_data_of(sec)->section_info);
        // Probes the start of each entry, the address field 8 bytes in, the last byte, and an
        // offset past the end of the section.
        for (uint32_t i = 0; i < si->entry_count; ++i)
          for (const uint64_t off :
               {uint64_t{si->entry[i].offset}, si->entry[i].offset + uint64_t{8},
                uint64_t{si->entry[i].offset} + si->entry[i].size - 1, size + 4})
            (void)_kel_elf_eh_frame_section_offset(link.out.get(), &link.info,
                                                   sec, off);
        // The output section is 4096 bytes long, so a larger result is not written.
        if (sec->size <= link.eh->size)
          (void)_kel_elf_write_section_eh_frame(link.out.get(), &link.info,
                                                sec, bytes.data());
      } else {
        ++refused;
      }
      // The cookie is needed for parsing and for discarding, and is released on both paths.
      kel_elf_link::fini_reloc_cookie_for_section(&cookie, sec);
      bytes[at] = keep;
    }
  }
  // Both counts must be positive, or the loop would have exercised just one of the two paths.
  EXPECT_GT(edited, 0);
  EXPECT_GT(refused, 0);
  // The section points into the local vector, so it is detached before the link is closed.
  sec->contents = nullptr;
  sec->flags &= ~KEL_SEC_IN_MEMORY;
  // No header is written in this test, so the CIE table is deleted here, and the pointer is
  // cleared so that it is not used again.
  if (link.htab->eh_info.u.dwarf.cie_table != nullptr) {
    htab_delete(link.htab->eh_info.u.dwarf.cie_table);
    link.htab->eh_info.u.dwarf.cie_table = nullptr;
  }
  link.close_all();
}

}  // namespace eh_test
