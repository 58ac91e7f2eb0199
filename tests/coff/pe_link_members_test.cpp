// Linking short import members: a clang program calling kernel32 with
// and without dllimport, linked with members built here, into an image
// (the calls reach the import address table, checked with llvm-nm and
// llvm-objdump) and into a relocatable object, with and without the
// inputs' symbols kept in memory.

#include <algorithm>
#include <cinttypes>

#include "kel/coff-link.h"
#include "support.h"

namespace {

using namespace pe_test;

// A short import member of MACHINE: header, symbol name, DLL name.
std::vector<uint8_t> member(unsigned machine, unsigned type_word, const std::string &sym,
                            const std::string &dll) {
  // Starts as 20 zero bytes; the fields not set below, the first two bytes among them, stay zero.
  std::vector<uint8_t> b(20);
  // Together with the zero before it, this tells a short import member from an ordinary object,
  // whose first field is its machine.
  put<uint16_t>(b, 2, 0xffff);
  put<uint16_t>(b, 6, machine);
  // Both names carry their own terminating zero, and the size field counts them: "Sleep" and
  // "kernel32.dll" give 5 + 1 + 12 + 1 = 19 bytes, and a member of 39.
  const std::string data = sym + '\0' + dll + '\0';
  put<uint32_t>(b, 12, static_cast<uint32_t>(data.size()));
  put<uint16_t>(b, 18, type_word);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The first declaration makes the compiler call through the pointer __imp_ExitProcess, the second
// makes it call the symbol Sleep directly, so both ways into a DLL are covered.
const char kProgram[] = R"(
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
void __stdcall Sleep(unsigned);
int mainCRTStartup(void) { Sleep(1); ExitProcess(3); return 0; }
)";

struct member_case {
  const char *name;
  // When false, the linker may not rely on symbols kept from the first pass and has to read them
  // again.
  bool keep_memory;
  unsigned output_kind;
  unsigned discard;
};

void PrintTo(const member_case &c, std::ostream *os) { *os << c.name; }

class PeLinkMembers : public ::testing::TestWithParam<member_case> {};

TEST_P(PeLinkMembers, CallsReachTheImportAddressTable) {
  const member_case &c = GetParam();
  {
    // The block closes the stream before the compiler reads the file.
    std::ofstream f(path("imports.c"));
    f << kProgram;
  }
  ASSERT_TRUE(run("clang --target=x86_64-pc-windows-msvc -fno-addrsig -O1 -c imports.c -o "
                  "imports.obj && python3 '" KEL_SOURCE_DIR
                  "/tests/coff/obj2pei.py' imports.obj imports.pei"));
  // Functions imported by name.
  ASSERT_TRUE(write_bytes("exit.lib", member(0x8664, 1u << 2, "ExitProcess", "kernel32.dll")));
  // Each member is a file of its own and not part of an archive, so it is opened below like any
  // object.
  ASSERT_TRUE(write_bytes("sleep.lib", member(0x8664, 1u << 2, "Sleep", "kernel32.dll")));

  const std::string out_name = std::string("members-") + c.name + ".exe";
  kel *out = kel_openw(path(out_name).c_str(), "pei-x86-64");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(kel_set_format(out, kel_format_object));
  ASSERT_TRUE(out->target->set_arch_mach(out, kel_arch_i386, kel_mach_x86_64));
  // All callbacks stay null: every symbol the program uses is defined by one of the members, and
  // no event that needs one is expected.
  kel_link_callbacks callbacks{};
  kel_link_info info{};
  info.output = out;
  info.output_kind = c.output_kind;
  info.discard = c.discard;
  info.callbacks = &callbacks;
  info.keep_memory = c.keep_memory;
  info.inputs_tail = &info.inputs;
  info.link_hash = out->target->link_hash_table_create(out);
  ASSERT_NE(info.link_hash, nullptr);
  std::vector<kel *> inputs;
  // The program comes first, so its sections precede those of the members wherever names are
  // equal.
  for (const char *f : {"imports.pei", "exit.lib", "sleep.lib"}) {
    kel *in = kel_openr(path(f).c_str(), "pei-x86-64");
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(kel_check_format(in, kel_format_object)) << f;
    inputs.push_back(in);
    *info.inputs_tail = in;
    info.inputs_tail = &in->link.next_input;
    ASSERT_TRUE(out->target->link_add_symbols(in, &info)) << f << ": "
                                                         << kel_errmsg(kel_get_error());
  }
  // A relocatable output has no image base and is not marked executable, and its sections all
  // start at address 0.
  const bool reloc_link = c.output_kind == KEL_LINK_OUTPUT_RELOCATABLE;
  const kel_vma base = 0x140000000;
  if (!reloc_link) kel_pe_data(out)->pe_opthdr.ImageBase = base;
  kel_pe_data(out)->pe_opthdr.SectionAlignment = 0x1000;
  kel_pe_data(out)->pe_opthdr.FileAlignment = 0x200;
  if (!reloc_link) out->flags |= KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED;
  // One output section per group, the import sections by suffix.
  kel_vma dot = reloc_link ? 0 : base + 0x1000;
  for (const char *g : {".text", ".rdata", ".xdata", ".pdata", ".idata"}) {
    std::vector<kel_section *> members;
    // The character after the prefix must be the end or '$', so ".text$x" belongs to ".text" but
    // ".textbss" would not. Reading it is valid because the prefix has already matched.
    for (kel *in : inputs)
      for (kel_section *s = in->first_section; s != nullptr; s = s->next)
        if (std::strncmp(s->name, g, std::strlen(g)) == 0 &&
            (s->name[std::strlen(g)] == '\0' || s->name[std::strlen(g)] == '$'))
          members.push_back(s);
    // Brings the pieces of both members with the same suffix together, so that each import table
    // is contiguous; the stable sort keeps the members in the same order in every table.
    std::stable_sort(members.begin(), members.end(), [](kel_section *a, kel_section *b) {
      return std::strcmp(a->name, b->name) < 0;
    });
    kel_section *os = kel_make_section_with_flags(
        out, g, KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS |
                    (std::strcmp(g, ".text") == 0 ? KEL_SEC_CODE : KEL_SEC_DATA));
    ASSERT_NE(os, nullptr);
    os->vma = os->lma = dot;
    kel_vma at = 0;
    for (kel_section *s : members) {
      // Rounds up to 8 bytes, the size of an address table slot: an offset of 13 becomes 16.
      at = (at + 7) & ~kel_vma{7};
      s->output_section = os;
      s->output_offset = at;
      // An empty section still gets its place, since symbols may refer to it, but there are no
      // contents to copy.
      if (s->size != 0) {
        kel_link_order *lo = kel_new_link_order(out, os);
        ASSERT_NE(lo, nullptr);
        lo->type = kel_link_order_indirect;
        lo->offset = at;
        lo->size = s->size;
        lo->u.indirect.section = s;
      }
      at += s->size;
    }
    // The size is known only once all members are placed, and it includes the padding between
    // them.
    ASSERT_TRUE(kel_set_section_size(out, os, at));
    // For an image the next section starts on a new page: 0x28 bytes at 0x140001000 lead to
    // 0x140002000.
    if (!reloc_link) dot = (dot + at + 0xfff) & ~kel_vma{0xfff};
  }
  for (kel *in : inputs)
    for (kel_section *s = in->first_section; s != nullptr; s = s->next)
      if (s->output_section == nullptr) s->output_section = kel_abs_section_ptr;
  // An expectation and not an assertion, so that the files are still closed after a failed link.
  // The output must be closed before the tools below can read it.
  EXPECT_TRUE(out->target->final_link(out, &info)) << kel_errmsg(kel_get_error());
  EXPECT_TRUE(kel_close(out));
  for (kel *in : inputs) kel_close(in);
  if (reloc_link) {
    // The calls stay relocations against the import symbols.
    const std::string r = output_of("python3 '" KEL_SOURCE_DIR "/tests/coff/pei2obj.py' " +
                                    out_name + " r.obj && llvm-readobj -r r.obj");
    EXPECT_NE(r.find("__imp_ExitProcess"), std::string::npos) << r;
    EXPECT_NE(r.find("Sleep"), std::string::npos) << r;
    return;
  }
  // The dllimport call goes through its import address table slot; the
  // plain call through the member's stub, which jumps through its slot.
  std::map<std::string, uint64_t> sym;
  std::istringstream nm(output_of("llvm-nm " + out_name));
  for (std::string line; std::getline(nm, line);) {
    std::istringstream f(line);
    std::string addr, kind, name;
    // An undefined symbol is listed without an address, so the third read fails and the line is
    // skipped.
    if (f >> addr >> kind >> name) sym[name] = std::stoull(addr, nullptr, 16);
  }
  // Checked before the lookups below, where operator[] would silently add a missing name with
  // address 0.
  ASSERT_TRUE(sym.count("__imp_ExitProcess") && sym.count("__imp_Sleep") && sym.count("Sleep"))
      << output_of("llvm-nm " + out_name);
  const std::string dis = output_of("llvm-objdump -d --no-show-raw-insn " + out_name);
  // Looks for one line with both the instruction and the slot's full address, which the
  // disassembler prints beside a reference relative to the instruction pointer. Requiring both on
  // the same line ties the address to that instruction.
  auto slot_called = [&](const std::string &insn, uint64_t slot) {
    char want[32];
    std::snprintf(want, sizeof want, "0x%" PRIx64, slot);
    std::istringstream in(dis);
    for (std::string line; std::getline(in, line);)
      if (line.find(insn) != std::string::npos && line.find(want) != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(slot_called("call", sym["__imp_ExitProcess"])) << dis;
  EXPECT_TRUE(slot_called("jmp", sym["__imp_Sleep"])) << dis;
  EXPECT_NE(dis.find("<Sleep>"), std::string::npos) << dis;
}

// The image is linked both with and without symbols kept in memory. The relocatable link combines
// rereading with discarding, so symbols are read again while some are being left out.
INSTANTIATE_TEST_SUITE_P(
    Links, PeLinkMembers,
    ::testing::Values(member_case{"image_kept", true, KEL_LINK_OUTPUT_PDE, KEL_LINK_DISCARD_NONE},
                      member_case{"image_reread", false, KEL_LINK_OUTPUT_PDE,
                                  KEL_LINK_DISCARD_NONE},
                      member_case{"relocatable_discarding_labels", false,
                                  KEL_LINK_OUTPUT_RELOCATABLE, KEL_LINK_DISCARD_L}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
