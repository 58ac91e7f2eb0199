// Sizing the dynamic sections: the target-independent ".dynamic" entries
// of a shared output compared with those ld.lld writes for the same
// inputs, flag words by output kind, and the stack segment's flags.
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

using namespace elf_link_test;

namespace {

// Runs the sizing of the dynamic sections and of the stack on small inputs and reads the results
// back from the link's own data. One fixture assembles the inputs and links a reference shared
// object once; entries decodes the .dynamic contents, which the tests compare with the reference
// or with table rows. A hook that does nothing replaces the back end's symbol adjustment where a
// link has dynamic sections. Those sections must exist before sizing, made by adding symbols or by
// a direct call; one test leaves them out on purpose.
const char *const libs_src = R"(
  .text
  .globl vfoo
  .type vfoo,@function
vfoo: ret
)";
// The call leaves vfoo undefined for the library to satisfy. The empty flags of the note section
// ask for a stack without execute permission.
const char *const caller_src = R"(
  .text
  .globl caller
caller: call vfoo
  ret
  .section .note.GNU-stack,"",@progbits
)";

// Returning true reports success, so sizing goes on with nothing allocated for the symbol.
bool adjust_nothing(kel_link_info *, kel_elf_link_hash_entry *) { return true; }

class Sizing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assemble("libs.o", libs_src);
    assemble("caller.o", caller_src);
    // The soname differs from the file name, so a DT_NEEDED of libs.so.2 shows that the soname was
    // used.
    run_ok("ld.lld -shared -soname libs.so.2 libs.o -o libs.so");
    // The options mirror the link settings that SharedOutputEntriesAsTheReferenceWritesThem makes
    // by hand; a change on one side needs the same change on the other.
    run_ok("ld.lld -shared -soname libout.so -rpath /opt/x --enable-new-dtags "
           "-z now --hash-style=both caller.o libs.so -o ref.so");
  }

  // The entries of the dynamic object's ".dynamic", strings resolved.
  static std::vector<std::pair<uint64_t, std::string>> entries(
      elf_link &link) {
    std::vector<std::pair<uint64_t, std::string>> out;
    kel *dynobj = link.htab->dynamic_object;
    kel_section *s = kel_get_linker_section(dynobj, ".dynamic");
    const kel_elf_size_info *si = kel_elf_get_backend_data(dynobj)->size_info;
    // Reads up to the section's size and does not stop at a null tag, so the counts the tests
    // expect cover every entry present.
    for (uint64_t off = 0; off + si->sizeof_dyn <= s->size;
         off += si->sizeof_dyn) {
      elf_dyn d{};
      si->swap_dyn_in(dynobj, s->contents + off, &d);
      std::string v;
      // At this stage the value of a string tag is an index into the dynstr array, not an offset
      // into the string table.
      if (d.d_tag == DT_NEEDED || d.d_tag == DT_SONAME ||
          d.d_tag == DT_RUNPATH)
        v = link.htab->dynstr->array[d.d_val]->root.string;
      else
        v = std::to_string(d.d_val);
      out.emplace_back(d.d_tag, v);
    }
    return out;
  }
};

// The tags llvm-objdump names, as the reference link has them.
std::map<std::string, std::string> reference_entries(const std::string &file) {
  std::map<std::string, std::string> out;
  std::istringstream in(run_output("llvm-objdump -p " + file));
  std::string line;
  bool in_dynamic = false;
  while (std::getline(in, line)) {
    if (line.find("Dynamic Section:") != std::string::npos) {
      in_dynamic = true;
      continue;
    }
    if (!in_dynamic) continue;
    std::istringstream f(line);
    std::string tag, value;
    // A line without two fields, such as a blank one, ends the list.
    if (!(f >> tag >> value)) break;
    out[tag] = value;
  }
  return out;
}

TEST_F(Sizing, SharedOutputEntriesAsTheReferenceWritesThem) {
  elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED);
  kel *caller = link.add_input("caller.o");
  kel *lib = link.add_input("libs.so");
  ASSERT_TRUE(caller != nullptr && lib != nullptr);
  link.with_dynamic_hook(caller);
  link.hooked_backend.adjust_dynamic_symbol = adjust_nothing;
  link.info.new_dynamic_tags = 1;
  link.info.emit_sysv_hash = link.info.emit_bloom_hash = 1;
  link.info.dt_flags = DF_BIND_NOW;
  link.info.dt_flags_1 = DF_1_NOW;
  // The caller goes first, so vfoo is already referenced when the library that defines it is
  // added.
  ASSERT_TRUE(kel_elf_link::add_object_symbols(caller, &link.info));
  ASSERT_TRUE(kel_elf_link::add_object_symbols(lib, &link.info));
  kel_section *interp = nullptr;
  ASSERT_TRUE(kel_elf_size_dynamic_sections(link.out.get(), "libout.so",
                                            "/opt/x", nullptr, nullptr,
                                            nullptr, nullptr, &link.info,
                                            &interp));
  EXPECT_EQ(interp, nullptr);
  const auto ours = entries(link);
  const auto ref = reference_entries("ref.so");
  const std::map<uint64_t, const char *> names = {
      {DT_NEEDED, "NEEDED"},   {DT_SONAME, "SONAME"}, {DT_RUNPATH, "RUNPATH"},
      {DT_HASH, "HASH"},       {DT_GNU_HASH, "GNU_HASH"},
      {DT_STRTAB, "STRTAB"},   {DT_SYMTAB, "SYMTAB"}, {DT_STRSZ, "STRSZ"},
      {DT_SYMENT, "SYMENT"},   {DT_FLAGS, "FLAGS"},   {DT_FLAGS_1, "FLAGS_1"}};
  ASSERT_EQ(ours.size(), names.size());
  for (const auto &[tag, value] : ours) {
    SCOPED_TRACE(tag);
    auto name = names.find(tag);
    ASSERT_NE(name, names.end());
    auto r = ref.find(name->second);
    ASSERT_NE(r, ref.end()) << name->second;
    // Addresses and the string table's size depend on layout and contents, so for those tags only
    // presence is checked. Numbers are compared as values: ours are written in decimal,
    // llvm-objdump's in hexadecimal, so 24 matches 0x18.
    if (tag == DT_NEEDED || tag == DT_SONAME || tag == DT_RUNPATH)
      EXPECT_EQ(value, r->second);
    else if (tag == DT_FLAGS || tag == DT_FLAGS_1 || tag == DT_SYMENT)
      EXPECT_EQ(std::stoull(value), std::stoull(r->second, nullptr, 16));
  }
  // DT_NEEDED comes first, from the adding of the library; the flag words
  // come last.
  EXPECT_EQ(ours.front().first, DT_NEEDED);
  EXPECT_EQ(ours.back().first, DT_FLAGS_1);
  // A note section without code: a non-executable stack.
  EXPECT_EQ(kel_elf_tdata(link.out.get())->output_data->stack_flags, 6u);
}

struct flags_case {
  const char *name;
  unsigned int kind;
  bool new_tags;
  uint64_t dt_flags, dt_flags_1;
  std::vector<std::pair<uint64_t, uint64_t>> want;  // the last entries
};

// Sizing is already a test class, so the parameter comes in through the interface and not through
// TestWithParam, which would bring in Test a second time.
class FlagWords : public Sizing,
                  public ::testing::WithParamInterface<flags_case> {};

TEST_P(FlagWords, ByOutputKindAndTagStyle) {
  const flags_case &c = GetParam();
  elf_link link("elf64-x86-64", c.kind);
  kel *caller = link.add_input("caller.o");
  ASSERT_NE(caller, nullptr);
  link.with_dynamic_hook(caller);
  link.hooked_backend.adjust_dynamic_symbol = adjust_nothing;
  link.info.new_dynamic_tags = c.new_tags;
  link.info.dt_flags = c.dt_flags;
  link.info.dt_flags_1 = c.dt_flags_1;
  // No symbols are added here, so nothing else would make the dynamic sections.
  ASSERT_TRUE(_kel_elf_link_create_dynamic_sections(caller, &link.info));
  kel_section *interp = nullptr;
  ASSERT_TRUE(kel_elf_size_dynamic_sections(link.out.get(), nullptr, nullptr,
                                            nullptr, nullptr, nullptr,
                                            nullptr, &link.info, &interp));
  if (c.kind != KEL_LINK_OUTPUT_SHARED)
    EXPECT_EQ(interp, kel_get_linker_section(caller, ".interp"));
  auto all = entries(link);
  // Without hash sections: STRTAB, SYMTAB, STRSZ, SYMENT, then the flags.
  ASSERT_EQ(all.size(), 4 + c.want.size());
  for (size_t i = 0; i < c.want.size(); ++i) {
    EXPECT_EQ(all[4 + i].first, c.want[i].first);
    EXPECT_EQ(std::stoull(all[4 + i].second), c.want[i].second);
  }
}

// With old tags DF_BIND_NOW alone becomes a DT_BIND_NOW entry of value 0, but together with
// DF_STATIC_TLS the whole word goes into DT_FLAGS. With new tags DF_BIND_NOW goes into DT_FLAGS
// even alone. A word that is 0 from the start yields no entry, while a DT_FLAGS_1 whose bits are
// cleared for an executable still appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagWords,
    ::testing::Values(
        flags_case{"old_tags_bind_now", KEL_LINK_OUTPUT_SHARED, false,
                   DF_BIND_NOW, 0, {{DT_BIND_NOW, 0}}},
        flags_case{"old_tags_static_tls", KEL_LINK_OUTPUT_SHARED, false,
                   DF_BIND_NOW | DF_STATIC_TLS, 0,
                   {{DT_FLAGS, DF_BIND_NOW | DF_STATIC_TLS}}},
        flags_case{"new_tags", KEL_LINK_OUTPUT_SHARED, true, DF_BIND_NOW,
                   DF_1_NODELETE, {{DT_FLAGS, DF_BIND_NOW},
                                   {DT_FLAGS_1, DF_1_NODELETE}}},
        // An executable never carries these three; the word stays, 0.
        flags_case{"executable_flags_1", KEL_LINK_OUTPUT_PDE, true, 0,
                   DF_1_NODELETE | DF_1_INITFIRST | DF_1_NOOPEN,
                   {{DT_FLAGS_1, 0}}}),
    [](const ::testing::TestParamInfo<flags_case> &i) {
      return std::string(i.param.name);
    });

TEST_F(Sizing, NoDynamicObjectGivesOnlyTheStackFlags) {
  elf_link link;
  kel *caller = link.add_input("caller.o");
  ASSERT_NE(caller, nullptr);
  // Overrides the note in caller.o, which asks for a non-executable stack: the result is 7, read,
  // write and execute, not 6.
  link.info.executable_stack = 1;
  kel_section *interp = nullptr;
  ASSERT_TRUE(kel_elf_size_dynamic_sections(link.out.get(), "x", nullptr,
                                            nullptr, nullptr, nullptr,
                                            nullptr, &link.info, &interp));
  // No symbols were added and no dynamic sections made, so sizing must succeed without creating a
  // dynamic object itself.
  EXPECT_EQ(link.htab->dynamic_object, nullptr);
  EXPECT_EQ(kel_elf_tdata(link.out.get())->output_data->stack_flags, 7u);
  EXPECT_EQ(link.htab->init_got_refcount.refcount, -1);
}

}  // namespace

namespace {

// A search with prev resumes after it and one without starts at the head, so repeated calls step
// through all matches until null. Patterns are compared literally, without wildcards.
kel_version_expr *exact_match(kel_version_expr_head *head,
                              kel_version_expr *prev, const char *name) {
  for (kel_version_expr *e = prev != nullptr ? prev->next : head->list;
       e != nullptr; e = e->next)
    if (strcmp(e->pattern, name) == 0) return e;
  return nullptr;
}

std::vector<std::string> size_reports;
void record_size_report(const char *format, ...) {
  size_reports.push_back(format);
}

// VERS_S { global: caller; missing; };
TEST_F(Sizing, TheVersionScriptIsAttachedAndItsUndefinedNamesReported) {
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED);
    kel *caller = link.add_input("caller.o");
    ASSERT_NE(caller, nullptr);
    link.with_dynamic_hook(caller);
    link.hooked_backend.adjust_dynamic_symbol = adjust_nothing;
    kel_version_expr missing{nullptr, "missing", 1, 0, 0};
    kel_version_expr defined{&missing, "caller", 1, 0, 0};
    kel_version_tree node{};
    node.name = "VERS_S";
    node.vernum = 1;
    node.globals.list = &defined;
    node.match = exact_match;
    link.info.version_script = &node;
    link.info.allow_undefined_version = allow;
    // (The hooked target is not the output's, so adding would not make
    // them.)
    ASSERT_TRUE(_kel_elf_link_create_dynamic_sections(caller, &link.info));
    ASSERT_TRUE(kel_elf_link::add_object_symbols(caller, &link.info));
    size_reports.clear();
    kel_error_handler_type saved = kel_set_error_handler(record_size_report);
    kel_set_error(kel_error_none);
    kel_section *interp = nullptr;
    const bool ok = kel_elf_size_dynamic_sections(
        link.out.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        &link.info, &interp);
    kel_set_error_handler(saved);
    // The same undefined name fails the sizing or passes, depending only on
    // allow_undefined_version; the checks on the attached node hold either way.
    EXPECT_EQ(ok, allow);
    kel_elf_link_hash_entry *h = link.lookup("caller");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->verinfo.version_node, &node);
    EXPECT_TRUE(defined.matched);
    if (!allow) {
      EXPECT_EQ(kel_get_error(), kel_error_bad_value);
      ASSERT_EQ(size_reports.size(), 1u);
      EXPECT_EQ(size_reports[0], "%s: undefined version: %s");
    } else {
      EXPECT_TRUE(size_reports.empty());
    }
  }
}

}  // namespace

namespace {

struct stack_case {
  const char *name;
  const char *source;
  int64_t want_size;
  int reports;
  bool defined_after;
};

class StackSize : public ::testing::TestWithParam<stack_case> {};

TEST_P(StackSize, FromTheLegacySymbolOrTheDefault) {
  const stack_case &c = GetParam();
  assemble(std::string(c.name) + ".o", c.source);
  elf_link link;
  kel *in = link.add_input(std::string(c.name) + ".o");
  ASSERT_NE(in, nullptr);
  // The symbols must be in the table before the size is asked for, as the size symbol is passed by
  // name only.
  ASSERT_TRUE(kel_elf_link::add_object_symbols(in, &link.info));
  size_reports.clear();
  kel_error_handler_type saved = kel_set_error_handler(record_size_report);
  // The last argument is the default size. A symbol that cannot be used is reported but the call
  // still succeeds, as in_section shows.
  ASSERT_TRUE(kel_elf_stack_segment_size(link.out.get(), &link.info,
                                         "__stacksize", 0x10000));
  kel_set_error_handler(saved);
  EXPECT_EQ(link.info.stack_size, c.want_size);
  EXPECT_EQ(static_cast<int>(size_reports.size()), c.reports);
  kel_elf_link_hash_entry *h = link.lookup("__stacksize");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(kel_elf_link::is_defined(h), c.defined_after);
  // Even a symbol that was only referenced must end as a regular data object, so the input's use
  // of __stacksize has a definition.
  if (c.defined_after) {
    EXPECT_EQ(h->elf_type, STT_OBJECT);
    EXPECT_TRUE(h->defined_regular);
  }
}

// absolute keeps its own 0x40000 (262144). The other two end with the default 0x10000 (65536), one
// because its symbol lies in a section, the other because it has no definition to take a size
// from.
INSTANTIATE_TEST_SUITE_P(
    Cases, StackSize,
    ::testing::Values(
        stack_case{"absolute", ".globl __stacksize\n__stacksize = 0x40000\n",
                   0x40000, 0, true},
        // Defined in a section: reported, the default applies.
        stack_case{"in_section",
                   ".data\n.globl __stacksize\n__stacksize: .quad 0\n",
                   0x10000, 1, true},
        // Only referenced: defined with the size.
        stack_case{"referenced",
                   ".text\n.globl f\nf: movq __stacksize(%rip), %rax\n",
                   0x10000, 0, true}),
    [](const ::testing::TestParamInfo<stack_case> &i) {
      return std::string(i.param.name);
    });

}  // namespace
