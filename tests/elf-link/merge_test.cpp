// Symbol merging: regular against shared definitions, strong against weak,
// visibility, thread-local clashes and the commons of shared objects, on
// objects made by llvm-mc and shared objects made by ld.lld.
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

using namespace elf_link_test;

namespace {

// Enters symbols one after another into a link's hash table and checks what the entry has become.
// The sources are assembled, and two of them linked as shared objects, once for the suite. Each
// case opens its files in step order and passes a symbol of each to enter, which runs the merge
// and the generic add; the last step's result and the final entry are then compared with the table
// row. The cases share a counter and a message list filled by callbacks, so each clears them
// first. A second test merges visibility directly, without input files.
const char *const reg_src = R"(
  .data
  .globl foo
foo: .long 1
  .weak wfoo
wfoo: .long 2
  .globl hid
  .hidden hid
hid: .long 3
  .section .tdata,"awT",@progbits
  .globl tvar
  .type tvar,@object
tvar: .long 4
)";
// The PC-relative use carries no thread-local relocation, so the assembler leaves the undefined
// tvar untyped. That is what makes it clash with the STT_TLS definition in reg.o.
const char *const ref_src = R"(
  .text
  .globl use
use: movl tvar(%rip), %eax
  ret
)";
// foo, hid and wbar have no .size and enter with size 0. dbuf lies in .bss and is twice as large
// as the 16-byte common of that name, which lets a case tell whose size was kept.
const char *const liba_src = R"(
  .data
  .globl foo
foo: .long 5
  .globl hid
hid: .long 6
  .weak wbar
wbar: .long 7
  .text
  .globl cfunc
  .type cfunc,@function
cfunc: ret
  .bss
  .globl dbuf
  .type dbuf,@object
  .size dbuf, 32
dbuf: .zero 32
)";
const char *const libb_src = R"(
  .data
  .globl wbar
wbar: .long 8
  .globl wfoo
wfoo: .long 9
)";
const char *const commons_src = R"(
  .comm cfunc,16,8
  .comm dbuf,16,8
)";

int multiple_commons = 0;
void count_multiple_common(kel_link_info *, kel_link_hash_entry *, kel *,
                           kel_link_hash_type, kel_vma) {
  ++multiple_commons;
}

std::vector<std::string> reports;
// Keeps the raw format and drops the arguments, so the checks look for text with %B and %A still
// in it.
void record_report(const char *format, ...) { reports.push_back(format); }

struct step_result {
  bool ok = false, skip = false, override = false;
};

// Enters NAME of OBJ as the adding of an ELF input does around the merge:
// the merge decision, the generic add, then the reference and definition
// marks of the entry.
step_result enter(elf_link &link, kel *obj, const char *name) {
  step_result r;
  kel_elf_object_data *tdata = kel_elf_tdata(obj);
  const bool dynamic = (obj->flags & KEL_FLAG_DYNAMIC) != 0;
  elf_shdr *hdr = dynamic ? &tdata->dynsymtab_header : &tdata->symtab_header;
  const uint64_t count = hdr->sh_size / 24;
  elf_sym *syms =
      kel_elf_get_elf_syms(obj, hdr, count, 0, nullptr, nullptr, nullptr);
  if (syms == nullptr) return r;
  elf_sym sym{};
  bool found = false;
  for (uint64_t i = 0; i < count && !found; ++i) {
    const char *n =
        kel_elf_string_from_elf_section(obj, hdr->sh_link, syms[i].st_name);
    if (n != nullptr && strcmp(n, name) == 0) {
      sym = syms[i];
      found = true;
    }
  }
  free(syms);
  if (!found) return r;
  kel_section *sec;
  kel_vma value = sym.st_value;
  if (sym.st_shndx == SHN_UNDEF) {
    sec = kel_und_section_ptr;
  } else if (sym.st_shndx == SHN_COMMON) {
    sec = kel_com_section_ptr;
    // ELF keeps a common's alignment in st_value, while the merge and the add are given its size
    // as the value: cfunc of commons.o has st_value 8 and enters with 16.
    value = sym.st_size;
  } else {
    sec = kel_section_from_elf_index(obj, sym.st_shndx);
    // In a shared object st_value is an address, in a relocatable file an offset into the section.
    // Taking off the section's address gives an offset in both cases.
    if (dynamic) value -= sec->vma;
  }
  kel_elf_link_hash_entry *h = nullptr;
  kel *oldobj = nullptr;
  bool old_weak = false, type_ok = false, size_ok = false, matched = false;
  unsigned int old_align = 0;
  // sec and value go in by pointer and may come back changed, so the steps below use them and not
  // the symbol's own section index.
  if (!_kel_elf_merge_symbol(obj, &link.info, name, &sym, &sec, &value, &h,
                             &oldobj, &old_weak, &old_align, &r.skip,
                             &r.override, &type_ok, &size_ok, &matched))
    return r;
  r.ok = true;
  // A skipped symbol is a success, but nothing is added and no mark is set here. The
  // referenced_dynamic that hidden_then_shared expects therefore comes from the merge itself.
  if (r.skip) return r;
  const bool weak = ELF_ST_BIND(sym.st_info) == STB_WEAK;
  // Worked out after the merge, since the merge can turn a shared definition into a reference. In
  // regular_then_shared liba.so defines foo, yet the step must end in referenced_dynamic and not
  // in defined_dynamic.
  const bool definition = !kel_is_und_section(sec) && !kel_is_com_section(sec);
  uint32_t flags = weak ? KEL_SYM_WEAK : definition ? KEL_SYM_GLOBAL : 0;
  kel_link_hash_entry *bh = &h->root;
  if (!_kel_generic_link_add_one_symbol(&link.info, obj, name, flags, sec,
                                        value, nullptr, false, false, &bh)) {
    r.ok = false;
    return r;
  }
  h = kel_elf_link::follow_links(kel_elf_link::elf_entry(bh));
  if (!dynamic) {
    if (definition) {
      h->defined_regular = 1;
      // With a regular definition in place the shared object only refers to the symbol.
      // shared_then_regular thus ends with defined_regular and referenced_dynamic set and
      // defined_dynamic clear.
      if (h->defined_dynamic) {
        h->defined_dynamic = 0;
        h->referenced_dynamic = 1;
      }
    } else {
      h->referenced_regular = 1;
    }
  } else if (definition) {
    h->defined_dynamic = 1;
  } else {
    h->referenced_dynamic = 1;
  }
  elf_merge_st_other(obj->target, h, &sym, sec->flags, definition, dynamic);
  if (definition && ELF_ST_TYPE(sym.st_info) != STT_NOTYPE)
    h->elf_type = ELF_ST_TYPE(sym.st_info);
  // A definition sets the size even if it is 0; a reference or a common only fills in a size that
  // is still 0.
  if (definition || h->size == 0) h->size = sym.st_size;
  return r;
}

// Apart from ok, skip and override, which belong to the last step, the expected values describe
// the entry after all steps. When ok is false the test returns early and the rest is not compared.
struct merge_case {
  const char *name;
  std::vector<std::pair<const char *, const char *>> steps;  // file, symbol
  bool ok, skip, override;
  kel_link_hash_type type;
  const char *owner;  // the defining (or, for commons, the common's) input
  bool defined_regular, defined_dynamic, referenced_dynamic;
  uint64_t size;
  int multiple_commons;
  unsigned int kind = KEL_LINK_OUTPUT_PDE;
};

class Merge : public ::testing::TestWithParam<merge_case> {
 protected:
  static void SetUpTestSuite() {
    assemble("reg.o", reg_src);
    assemble("ref.o", ref_src);
    assemble("commons.o", commons_src);
    assemble("liba.o", liba_src);
    assemble("libb.o", libb_src);
    run_ok("ld.lld -shared -soname liba.so liba.o -o liba.so");
    run_ok("ld.lld -shared -soname libb.so libb.o -o libb.so");
  }
};

TEST_P(Merge, ResolvesAsTheDynamicLoaderWould) {
  const merge_case &c = GetParam();
  elf_link link("elf64-x86-64", c.kind);
  ASSERT_NE(link.htab, nullptr);
  // A copy, so that replacing one callback does not change the table other tests use.
  kel_link_callbacks callbacks = recording_callbacks;
  callbacks.multiple_common = count_multiple_common;
  link.info.callbacks = &callbacks;
  multiple_commons = 0;
  reports.clear();
  kel_error_handler_type saved = kel_set_error_handler(record_report);
  std::vector<std::pair<std::string, kel *>> opened;
  step_result last;
  const char *symbol = nullptr;
  for (const auto &[file, sym] : c.steps) {
    kel *obj = nullptr;
    for (const auto &o : opened)
      if (o.first == file) obj = o.second;
    if (obj == nullptr) {
      obj = link.add_input(file);
      ASSERT_NE(obj, nullptr) << file;
      opened.emplace_back(file, obj);
    }
    // Cleared before each step, so that after a failure the error read below was set by the
    // failing step.
    kel_set_error(kel_error_none);
    last = enter(link, obj, sym);
    symbol = sym;
    if (!last.ok) break;
  }
  kel_set_error_handler(saved);
  ASSERT_EQ(last.ok, c.ok);
  if (!c.ok) {
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("TLS definition in %B section %A mismatches "
                              "non-TLS reference in %B"),
              std::string::npos)
        << reports[0];
    return;
  }
  EXPECT_EQ(last.skip, c.skip);
  EXPECT_EQ(last.override, c.override);
  kel_elf_link_hash_entry *h = kel_elf_link::follow_links(link.lookup(symbol));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->root.type, c.type);
  // The section lies in a different union member for a common, so the type must decide which one
  // is read. Any other type is read as a definition, which the rows with ok true satisfy.
  const kel_section *sec = h->root.type == kel_link_hash_common
                               ? h->root.u.c.common_info->section
                               : h->root.u.def.section;
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ(std::string(sec->owner->filename), path(c.owner));
  EXPECT_EQ(h->defined_regular, c.defined_regular);
  EXPECT_EQ(h->defined_dynamic, c.defined_dynamic);
  EXPECT_EQ(h->referenced_dynamic, c.referenced_dynamic);
  if (h->root.type == kel_link_hash_common)
    EXPECT_EQ(h->root.u.c.size, c.size);
  else
    EXPECT_EQ(h->size, c.size);
  EXPECT_EQ(multiple_commons, c.multiple_commons);
}

using S = std::vector<std::pair<const char *, const char *>>;

// After the steps each row gives ok, skip and override, the type and the owner, then
// defined_regular, defined_dynamic and referenced_dynamic, the size, the number of multiple-common
// reports and, if not KEL_LINK_OUTPUT_PDE, the output kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, Merge,
    ::testing::Values(
        // A shared definition after a regular one enters as a reference.
        merge_case{"regular_then_shared", S{{"reg.o", "foo"}, {"liba.so", "foo"}},
                   true, false, true, kel_link_hash_defined, "reg.o", true,
                   false, true, 0, 0},
        // A regular definition replaces an earlier shared one.
        merge_case{"shared_then_regular", S{{"liba.so", "foo"}, {"reg.o", "foo"}},
                   true, false, false, kel_link_hash_defined, "reg.o", true,
                   false, true, 0, 0},
        // The first shared definition stays, weak or not.
        merge_case{"shared_weak_then_strong",
                   S{{"liba.so", "wbar"}, {"libb.so", "wbar"}}, true, false,
                   true, kel_link_hash_defweak, "liba.so", false, true, true,
                   0, 0},
        // A weak regular definition wins over a strong shared one.
        merge_case{"regular_weak_then_shared",
                   S{{"reg.o", "wfoo"}, {"libb.so", "wfoo"}}, true, false, true,
                   kel_link_hash_defweak, "reg.o", true, false, true, 0, 0},
        merge_case{"tls_against_plain", S{{"reg.o", "tvar"}, {"ref.o", "tvar"}},
                   false, false, false, kel_link_hash_new, nullptr, false,
                   false, false, 0, 0},
        // A hidden regular definition undoes the shared one.
        merge_case{"shared_then_hidden", S{{"liba.so", "hid"}, {"reg.o", "hid"}},
                   true, false, false, kel_link_hash_defined, "reg.o", true,
                   false, false, 0, 0},
        // A shared definition cannot override a hidden one.
        merge_case{"hidden_then_shared", S{{"reg.o", "hid"}, {"liba.so", "hid"}},
                   true, true, false, kel_link_hash_defined, "reg.o", true,
                   false, true, 0, 0},
        // In an executable a common wins over a shared function.
        merge_case{"common_then_shared_function",
                   S{{"commons.o", "cfunc"}, {"liba.so", "cfunc"}}, true, false,
                   true, kel_link_hash_common, "commons.o", false, false, true,
                   16, 0},
        // Uninitialised shared data counts as common: one report, the
        // larger size.
        merge_case{"shared_data_then_common",
                   S{{"liba.so", "dbuf"}, {"commons.o", "dbuf"}}, true, false,
                   false, kel_link_hash_common, "commons.o", false, true, false,
                   32, 1},
        // In an executable any shared definition enters as a reference to
        // the common; in a shared object the common takes the larger size.
        merge_case{"common_then_shared_data",
                   S{{"commons.o", "dbuf"}, {"liba.so", "dbuf"}}, true, false,
                   true, kel_link_hash_common, "commons.o", false, false, true,
                   16, 0},
        merge_case{"common_then_shared_data_in_a_library",
                   S{{"commons.o", "dbuf"}, {"liba.so", "dbuf"}}, true, false,
                   true, kel_link_hash_common, "liba.so", false, false, true,
                   32, 1, KEL_LINK_OUTPUT_SHARED}),
    [](const ::testing::TestParamInfo<merge_case> &i) {
      return std::string(i.param.name);
    });

TEST(MergeStOther, TheMoreConstrainingVisibilityWins) {
  elf_link link;
  ASSERT_NE(link.htab, nullptr);
  kel_elf_link_hash_entry *h = link.lookup("v", true);
  ASSERT_NE(h, nullptr);
  const kel_target *target = link.out->target;
  elf_sym sym{};
  struct row {
    unsigned int vis;
    bool dynamic;
    unsigned int want;
  };
  // Protected, then internal, then hidden and default change nothing more;
  // a shared object's visibility is never merged.
  for (const row &r : {row{STV_PROTECTED, false, STV_PROTECTED},
                       row{STV_DEFAULT, false, STV_PROTECTED},
                       row{STV_INTERNAL, false, STV_INTERNAL},
                       row{STV_HIDDEN, false, STV_INTERNAL},
                       row{STV_DEFAULT, true, STV_INTERNAL}}) {
    // Among the non-default values the smaller one constrains more: internal is 1, hidden 2,
    // protected 3, and default, 0, asks for nothing. The rows share one entry, so it goes from 3
    // to 1 and hidden cannot raise it to 2 again.
    sym.st_other = static_cast<uint8_t>(r.vis);
    elf_merge_st_other(target, h, &sym, 0, true, r.dynamic);
    EXPECT_EQ(KEL_ELF_VISIBILITY(h->st_other), r.want);
  }
  // A shared definition of limited visibility in a writable section.
  EXPECT_FALSE(h->protected_definition);
  sym.st_other = STV_PROTECTED;
  // The read-only section comes first: the flag must still be clear after it, so that the next
  // call shows it is the writable section that sets it.
  elf_merge_st_other(target, h, &sym, KEL_SEC_READONLY, true, true);
  EXPECT_FALSE(h->protected_definition);
  elf_merge_st_other(target, h, &sym, 0, true, true);
  EXPECT_TRUE(h->protected_definition);
}

}  // namespace
