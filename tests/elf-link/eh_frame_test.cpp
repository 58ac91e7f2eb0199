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

std::vector<std::string> &lines() {
  static std::vector<std::string> v;
  return v;
}

// einfo and note_message with "%B"/"%A" filled in.
void formatting_einfo(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out;
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%' || p[1] == '\0') {
      out += *p;
      continue;
    }
    switch (*++p) {
      case 's': out += va_arg(ap, const char *); break;
      case 'B': {
        kel *obj = va_arg(ap, kel *);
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

uint32_t le32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A link whose output gets ".text", ".eh_frame" and ".eh_frame_hdr" at
// fixed addresses, into which the inputs are laid out by hand.
struct eh_link : elf_link {
  explicit eh_link(const std::vector<std::string> &files,
                   unsigned int kind = KEL_LINK_OUTPUT_PDE,
                   const std::string &name = "eh.out")
      : elf_link("elf64-x86-64", kind, name) {
    lines().clear();
    info.callbacks = &callbacks;
    for (const std::string &f : files) {
      kel *obj = add_input(f);
      if (obj == nullptr || !kel_elf_link::add_object_symbols(obj, &info)) {
        ADD_FAILURE() << "cannot add " << f;
        return;
      }
      for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
        if (std::strcmp(s->name, ".eh_frame") == 0) s->flags |= KEL_SEC_KEEP;
    }
    const uint32_t flags = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS |
                           KEL_SEC_READONLY;
    text = kel_make_section_with_flags(out.get(), ".text", flags | KEL_SEC_CODE);
    eh = kel_make_section_with_flags(out.get(), ".eh_frame", flags);
    hdr = kel_make_section_with_flags(out.get(), ".eh_frame_hdr", flags);
    text->vma = text->lma = 0x1000;
    eh->vma = eh->lma = 0x40000;
    hdr->vma = hdr->lma = 0x50000;
    eh->alignment_power = 3;
    hdr->alignment_power = 2;
    hdr->output_section = hdr;
    htab->eh_info.hdr_section = hdr;
  }
  kel_section *text = nullptr;
  kel_section *eh = nullptr;
  kel_section *hdr = nullptr;

  // Places the kept code, sends what collection removed to the absolute
  // section and chains the ".eh_frame" inputs into the output's.
  void place_inputs() {
    uint64_t at = 0;
    for (const auto &obj : inputs)
      for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
        if ((s->flags & KEL_SEC_EXCLUDE) != 0) {
          s->output_section = kel_abs_section_ptr;
        } else if ((s->flags & KEL_SEC_CODE) != 0) {
          const uint64_t align = uint64_t{1} << s->alignment_power;
          at = (at + align - 1) & ~(align - 1);
          s->output_section = text;
          s->output_offset = at;
          at += s->size;
        } else if (std::strcmp(s->name, ".eh_frame") == 0) {
          s->output_section = eh;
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
      at = (at + 7) & ~uint64_t{7};
      s->output_offset = at;
      at += s->size;
    }
    eh->size = at;
  }

  // The address a relocation of S refers to.
  uint64_t symbol_value(kel *obj, const elf_rela &r) {
    const uint64_t symndx = r.r_info >> 32;
    kel_elf_object_data *t = kel_elf_tdata(obj);
    elf_sym sym{};
    if (kel_elf_get_elf_syms(obj, &t->symtab_header, 1, symndx, &sym, nullptr,
                             nullptr) == nullptr)
      return 0;
    if (symndx < t->symtab_header.sh_info) {
      kel_section *s = kel_section_from_elf_index(obj, sym.st_shndx);
      if (s == nullptr || s->output_section == nullptr ||
          kel_is_abs_section(s->output_section))
        return 0;
      return s->output_section->vma + s->output_offset + sym.st_value;
    }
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
    uint8_t *contents = nullptr;
    if (!kel_malloc_and_get_section(s->owner, s, &contents)) return false;
    elf_rela *rels = _kel_elf_link_read_relocs(s->owner, s, nullptr, nullptr,
                                               false);
    for (uint32_t i = 0; rels != nullptr && i < s->reloc_count; ++i) {
      const elf_rela &r = rels[i];
      const kel_vma mapped =
          _kel_elf_eh_frame_section_offset(out.get(), &info, s, r.r_offset);
      if (mapped == static_cast<kel_vma>(-1)) continue;
      const uint64_t v = symbol_value(s->owner, r) + r.r_addend;
      const uint64_t place =
          s->output_section->vma + s->output_offset + r.r_offset;
      const uint32_t type = static_cast<uint32_t>(r.r_info);
      if (type == 2 /* PC32 */) {
        const uint32_t w = static_cast<uint32_t>(v - place);
        std::memcpy(contents + r.r_offset, &w, 4);
      } else if (type == 1 /* 64 */) {
        std::memcpy(contents + r.r_offset, &v, 8);
      }
    }
    free(rels);
    const bool ok = _kel_elf_write_section_eh_frame(out.get(), &info, s, contents);
    free(contents);
    return ok;
  }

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

  void close_all() {
    while (!inputs.empty()) inputs.pop_back();
    out.reset();
  }
};

// The CIEs and FDE ranges llvm-dwarfdump reads in FILE's ".eh_frame".
struct frames {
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
      const uint64_t a = std::stoull(line.substr(pc + 3), nullptr, 16);
      const uint64_t b =
          std::stoull(line.substr(line.find("...", pc) + 3), nullptr, 16);
      f.ranges.insert(b - a);
      f.starts.push_back(a);
    }
  }
  return f;
}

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
    for (const char *n : {"eh1", "eh2"})
      run_ok(std::string("clang++ -c -O1 -ffunction-sections -fdata-sections ") +
             n + ".cpp -o " + n + ".o");
    run_ok("ld.lld --gc-sections -e _start_fn --unresolved-symbols=ignore-all "
           "eh1.o eh2.o -o eh.ref");
  }
};

TEST_F(EhFrame, CollectedEditedAndWrittenLikeTheReference) {
  eh_link link({"eh1.o", "eh2.o"});
  kel_sym_chain keep{nullptr, "_start_fn"};
  link.info.gc_keep_symbols = &keep;
  link.info.eh_frame_hdr_kind = 1;
  ASSERT_TRUE(kel_elf_gc_sections(link.out.get(), &link.info));
  for (kel_section *s : link.eh_inputs()) {
    ASSERT_EQ(s->info_kind, 3u) << s->owner->filename;
    EXPECT_EQ(kel_elf_tdata(s->owner)->eh_frame_section, s);
  }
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
  EXPECT_EQ(link.hdr->size, 12u + 8u * fdes);
  for (kel_section *s : link.eh_inputs()) ASSERT_TRUE(link.write_eh(s));
  ASSERT_TRUE(_kel_elf_write_section_eh_frame_hdr(link.out.get(), &link.info));
  link.close_all();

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
      const size_t at = line.find("] .eh_frame_hdr ");
      if (at == std::string::npos) continue;
      std::istringstream f(line.substr(at + 2));
      std::string name, type, addr, off;
      f >> name >> type >> addr >> off;
      hdr_off = std::stoull(off, nullptr, 16);
    }
  }
  ASSERT_NE(hdr_off, 0u);
  const auto *h = reinterpret_cast<const uint8_t *>(bytes.data()) + hdr_off;
  EXPECT_EQ(h[0], 1);
  EXPECT_EQ(h[1], 0x1b);
  EXPECT_EQ(h[2], 0x03);
  EXPECT_EQ(h[3], 0x3b);
  EXPECT_EQ(le32(h + 4) + 0x50000 + 4, 0x40000u);
  ASSERT_EQ(le32(h + 8), fdes);
  std::vector<uint64_t> starts = ours.starts;
  std::sort(starts.begin(), starts.end());
  for (uint32_t i = 0; i < fdes; ++i) {
    const uint64_t loc = 0x50000 + static_cast<int32_t>(le32(h + 12 + 8 * i));
    EXPECT_EQ(loc, starts[i]) << i;
  }
}

// Identical CIEs of two inputs end as one.
TEST_F(EhFrame, IdenticalCiesAreShared) {
  eh_link link({"eh1.o", "eh2.o"}, KEL_LINK_OUTPUT_PDE, "eh2.out");
  kel_sym_chain keep{nullptr, "_start_fn"};
  link.info.gc_keep_symbols = &keep;
  ASSERT_TRUE(kel_elf_gc_sections(link.out.get(), &link.info));
  link.place_inputs();
  link.discard_all();
  int kept_cies = 0, merged = 0;
  for (kel_section *s : link.eh_inputs()) {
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
