// Malformed inputs of the ELF linker: real clang, llvm-mc and ld.lld
// outputs patched at test time (relocations whose offsets leave their
// sections or whose symbol indexes name no symbol, truncated or hostile
// exception frames, a shared input's ".dynamic" without DT_NULL and its
// ".gnu.version" too short) linked by kel-link, which must refuse each with
// a message and never crash (the suite runs under the sanitizers); and
// section sizes far beyond the file in an input read through a stream that
// cannot tell its size, which must not size a buffer.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "../common/fixture-dir.h"
#include "../common/memory-input.h"
#include "../common/param-name.h"
#include "kel.h"

namespace {

using kel_test::path;

// The patcher: copies an ELF64 little-endian file and applies one edit.
//   reloc SEC INDEX offset|sym|type|addend VALUE   a field of a RELA entry
//   size SEC VALUE                                 the section's sh_size
//   word SEC OFFSET VALUE                          a 32-bit word in a section
//   nodtnull                                       DT_NULL tags become DT_DEBUG
//   dyn TAG VALUE                                  the value of the first TAG
// A relocation offset "end-N" is N bytes before the end of the section
// relocated.
const char *const patcher = R"(import struct, sys
src, dst, op, *args = sys.argv[1:]
b = bytearray(open(src, 'rb').read())
shoff, = struct.unpack_from('<Q', b, 0x28)
shentsize, shnum, shstrndx = struct.unpack_from('<HHH', b, 0x3a)
def shdr(i):
    return shoff + i * shentsize
def field(i, off, fmt):
    return struct.unpack_from(fmt, b, shdr(i) + off)[0]
stroff = field(shstrndx, 0x18, '<Q')
def name(i):
    n = stroff + field(i, 0, '<I')
    return bytes(b[n:b.index(0, n)]).decode()
def find(sec):
    for i in range(shnum):
        if name(i) == sec:
            return i
    sys.exit('no section ' + sec)
def num(s):
    return int(s, 0)
if op == 'reloc':
    i = find(args[0]); base = field(i, 0x18, '<Q') + 24 * num(args[1])
    r_off, r_info, r_add = struct.unpack_from('<QQq', b, base)
    v = args[3]
    if v.startswith('end-'):
        v = field(field(i, 0x2c, '<I'), 0x20, '<Q') - num(v[4:])
    else:
        v = num(v)
    if args[2] == 'offset': r_off = v
    elif args[2] == 'sym': r_info = (v << 32) | (r_info & 0xffffffff)
    elif args[2] == 'type': r_info = (r_info & ~0xffffffff) | v
    else: r_add = v
    struct.pack_into('<QQq', b, base, r_off, r_info, r_add)
elif op == 'size':
    struct.pack_into('<Q', b, shdr(find(args[0])) + 0x20, num(args[1]))
elif op == 'word':
    i = find(args[0])
    struct.pack_into('<I', b, field(i, 0x18, '<Q') + num(args[1]), num(args[2]) & 0xffffffff)
elif op == 'nodtnull':
    i = find('.dynamic'); off = field(i, 0x18, '<Q'); size = field(i, 0x20, '<Q')
    for at in range(off, off + size - 15, 16):
        if struct.unpack_from('<q', b, at)[0] == 0:
            struct.pack_into('<qQ', b, at, 21, 0)
elif op == 'dyn':
    i = find('.dynamic'); off = field(i, 0x18, '<Q'); size = field(i, 0x20, '<Q')
    for at in range(off, off + size - 15, 16):
        if struct.unpack_from('<q', b, at)[0] == num(args[0]):
            struct.pack_into('<Q', b, at + 8, num(args[1]))
            break
    else:
        sys.exit('no tag ' + args[0])
else:
    sys.exit('unknown edit ' + op)
open(dst, 'wb').write(b)
)";

std::string kel_link() {
  return std::string(KEL_BINARY_DIR) + "/examples/kel-link/kel-link";
}

// Runs COMMAND in the scratch folder, bounded in time; its combined output.
std::string run(const std::string &command, int *status) {
  return kel_test::sh_output("cd '" + kel_test::scratch() +
                                 "' && timeout 120 " + command + " 2>&1",
                             status);
}

// The unpatched inputs, made once by the first suite that needs them.
void make_fixtures() {
  static bool made = false;
  if (made) return;
  made = true;
  {
    kel_test::write_text("mf_patch.py", patcher);
    kel_test::write_text("mf_main.c",
                         "extern int lib_fn(int); extern int lib_data;\n"
                         "int _start(void) { return lib_fn(lib_data); }\n");
    kel_test::write_text("mf_code.c",
                         "extern int ext_data; int ext_fn(int);\n"
                         "static int local_data = 3;\n"
                         "int f(int x) { return ext_fn(x) + ext_data + local_data; }\n"
                         "void _start(void) { f(1); }\n");
    kel_test::write_text("mf_defs.c", "int ext_data = 1; int ext_fn(int x) { return x; }\n");
    kel_test::write_text("mf_lib.c",
                         "int lib_data = 5; int lib_fn(int x) { return x + lib_data; }\n"
                         "int lib_other(void) { return 2; }\n");
    kel_test::write_text("mf_lib.map", "V1 { global: lib_fn; lib_data; local: *; };\n");
    const char *const commands[] = {
        "clang -O1 -fPIC -c mf_main.c -o mf_main.o",
        // Code and frames: .rela.text and .rela.eh_frame.
        "clang -O1 -fPIC -funwind-tables -c mf_code.c -o mf_code.o",
        "clang -O1 -fPIC -c mf_defs.c -o mf_defs.o",
        "clang -O1 -fPIC -c mf_lib.c -o mf_lib.o",
        "ld.lld -shared -soname libm1.so --version-script mf_lib.map mf_lib.o -o mf_lib.so",
    };
    for (const char *c : commands) {
      int status = 0;
      const std::string out = run(c, &status);
      ASSERT_EQ(status, 0) << c << "\n" << out;
    }
  }
}

struct malformed_case {
  const char *name;
  const char *source;  // the file patched
  const char *edits;   // the patcher's edits, separated by " + "
  const char *link;    // kel-link's inputs; "@" is the patched file
  bool fails;          // whether the link must fail (else it goes on)
  const char *message; // a part of what kel-link prints, or null for nothing
  const char *needed;  // a link that goes on: the DT_NEEDED name it records
};

class MalformedLink : public ::testing::TestWithParam<malformed_case> {
 protected:
  static void SetUpTestSuite() { make_fixtures(); }
};

TEST_P(MalformedLink, IsReportedWithoutACrash) {
  const malformed_case &c = GetParam();
  const std::string name = c.name;
  std::string from = c.source;
  std::string edits = c.edits;
  int status = 0;
  std::string out;
  for (int step = 0; !edits.empty(); ++step) {
    const size_t plus = edits.find(" + ");
    const std::string edit = edits.substr(0, plus);
    edits = plus == std::string::npos ? "" : edits.substr(plus + 3);
    const std::string to = name + "." + std::to_string(step) + ".bad";
    out = run("python3 mf_patch.py " + from + " " + to + " " + edit, &status);
    ASSERT_EQ(status, 0) << edit << "\n" << out;
    from = to;
  }
  std::string good = c.link;
  good.replace(good.find('@'), 1, c.source);
  std::string bad = c.link;
  bad.replace(bad.find('@'), 1, from);
  // The unpatched link succeeds: the edit is what the link meets.
  out = run(kel_link() + " " + good + " -o " + name + ".good", &status);
  ASSERT_EQ(status, 0) << out;
  out = run(kel_link() + " " + bad + " -o " + name + ".out", &status);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
  if (c.message != nullptr)
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  else
    EXPECT_EQ(out, "");
  if (c.fails) {
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_FALSE(kel_test::exists(path(name + ".out")));
    return;
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  if (c.needed != nullptr) {
    const std::string dyn = run("llvm-readelf -d " + name + ".out", &status);
    EXPECT_NE(dyn.find("Shared library: [" + std::string(c.needed) + "]"),
              std::string::npos)
        << dyn;
  }
}

// mf_code.o: .text with three relocations, two FDEs in .eh_frame (the CIE at
// 0, the first FDE at 0x18, its CIE pointer at 0x1c, the second FDE's
// relocation at 0x38); mf_lib.so: three dynamic symbols.
const malformed_case malformed_cases[] = {
    {"reloc_offset_past_section", "mf_code.o", "reloc .rela.text 0 offset 0x100000",
     "@ mf_defs.o", true, "relocation offset 0x100000 lies beyond the end of section `.text'",
     nullptr},
    {"reloc_offset_wrapping", "mf_code.o", "reloc .rela.text 0 offset 0xfffffffffffffffe",
     "@ mf_defs.o", true, "lies beyond the end of section `.text'", nullptr},
    {"reloc_field_across_end", "mf_code.o", "reloc .rela.text 2 offset end-3", "@ mf_defs.o",
     true, "reloc against `ext_fn'", nullptr},
    {"frame_reloc_offset_past_section", "mf_code.o",
     "reloc .rela.eh_frame 0 offset 0x10000", "@ mf_defs.o", true,
     "lies beyond the end of section `.eh_frame'", nullptr},
    {"reloc_symbol_index_past_table", "mf_code.o", "reloc .rela.text 0 sym 0xffff",
     "@ mf_defs.o", true, "bad reloc symbol index (0xffff", nullptr},
    {"frame_reloc_symbol_index_past_table", "mf_code.o",
     "reloc .rela.eh_frame 0 sym 0x7fffffff", "@ mf_defs.o", true,
     "bad reloc symbol index (0x7fffffff", nullptr},
    // Frames the editor cannot parse are kept as they are, with a message.
    {"eh_frame_truncated_in_fde", "mf_code.o", "size .eh_frame 0x3c", "@ mf_defs.o", false,
     "(.eh_frame); no .eh_frame_hdr table will be created", nullptr},
    {"eh_frame_truncated_before_reloc", "mf_code.o", "size .eh_frame 0x1a", "@ mf_defs.o",
     true, "lies beyond the end of section `.eh_frame'", nullptr},
    {"eh_frame_cie_length_past_section", "mf_code.o", "word .eh_frame 0 0xfffffff0",
     "@ mf_defs.o", false, "(.eh_frame); no .eh_frame_hdr table will be created", nullptr},
    {"eh_frame_64_bit_length", "mf_code.o", "word .eh_frame 0 0xffffffff", "@ mf_defs.o",
     false, "(.eh_frame); no .eh_frame_hdr table will be created", nullptr},
    {"eh_frame_cie_pointer_past_section", "mf_code.o", "word .eh_frame 0x1c 0x7ffffff0",
     "@ mf_defs.o", false, "(.eh_frame); no .eh_frame_hdr table will be created", nullptr},
    // The walk of ".dynamic" ends at its last whole entry.
    {"dynamic_without_dt_null", "mf_lib.so", "nodtnull", "mf_main.o @", false, nullptr,
     "libm1.so"},
    {"dynamic_without_dt_null_partial_entry", "mf_lib.so",
     "nodtnull + size .dynamic 0x78", "mf_main.o @", false, nullptr, "libm1.so"},
    {"dynamic_soname_past_dynstr", "mf_lib.so", "dyn 14 0x7fffffff", "mf_main.o @", true,
     "invalid string offset 2147483647", nullptr},
    {"gnu_version_short", "mf_lib.so", "size .gnu.version 2", "mf_main.o @", true,
     ".gnu.version holds 2 bytes for 3 dynamic symbols", nullptr},
    {"gnu_version_odd_size", "mf_lib.so", "size .gnu.version 7", "mf_main.o @", true,
     ".gnu.version holds 7 bytes for 3 dynamic symbols", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, MalformedLink, ::testing::ValuesIn(malformed_cases),
                         kel_test::param_name{});

// A section size of 2^61 + 2^59 in an input read without a status
// operation: the bytes are proven absent before any buffer is made (the
// sanitizers refuse such an allocation outright).
struct huge_case {
  const char *name;
  const char *section;
};

class HugeSection : public ::testing::TestWithParam<huge_case> {
 protected:
  static void SetUpTestSuite() { make_fixtures(); }
};

TEST_P(HugeSection, IsRefusedBeforeAnyBuffer) {
  const huge_case &c = GetParam();
  const std::string bad = std::string(c.name) + ".bad";
  int status = 0;
  const std::string out = run("python3 mf_patch.py mf_code.o " + bad + " size " +
                                  c.section + " 0x2800000000000000",
                              &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<uint8_t> bytes = kel_test::read_bytes(bad);
  ASSERT_FALSE(bytes.empty());
  kel_test::memory_input in{bytes.data(), bytes.size()};
  kel *obj = kel_test::open_memory(&in, false, bad.c_str(), "elf64-x86-64");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_check_format(obj, kel_format_object));
  kel_section *sec = kel_get_section_by_name(obj, c.section);
  ASSERT_NE(sec, nullptr);
  kel *out_obj = kel_openw(path(std::string(c.name) + ".out").c_str(), "elf64-x86-64");
  ASSERT_NE(out_obj, nullptr);
  ASSERT_TRUE(kel_set_format(out_obj, kel_format_object));
  if ((sec->flags & KEL_SEC_MERGE) != 0) {
    // Merging reads the whole section.
    void *groups = nullptr, *info = nullptr;
    kel_set_error(kel_error_none);
    EXPECT_FALSE(_kel_add_merge_section(obj, &groups, sec, &info));
    EXPECT_EQ(kel_get_error(), kel_error_file_truncated);
    if (groups != nullptr) _kel_merge_sections_free(groups);
  } else {
    // The relocation scan of a final link keeps the section's bytes.
    kel_link_info info{};
    kel_link_callbacks callbacks{};
    info.output = out_obj;
    info.output_kind = KEL_LINK_OUTPUT_PDE;
    info.keep_memory = 1;
    info.callbacks = &callbacks;
    info.inputs_tail = &info.inputs;
    info.link_hash = out_obj->target->link_hash_table_create(out_obj);
    ASSERT_NE(info.link_hash, nullptr);
    *info.inputs_tail = obj;
    info.inputs_tail = &obj->link.next_input;
    EXPECT_FALSE(obj->target->link_add_symbols(obj, &info));
    EXPECT_EQ(kel_get_error(), kel_error_file_truncated);
    out_obj->link.hash->destroy(out_obj);
  }
  kel_close_all_done(out_obj);
  kel_close(obj);
}

const huge_case huge_cases[] = {
    {"huge_merged_section", ".comment"},
    {"huge_relocated_section", ".text"},
};

INSTANTIATE_TEST_SUITE_P(Table, HugeSection, ::testing::ValuesIn(huge_cases),
                         kel_test::param_name{});

}  // namespace
