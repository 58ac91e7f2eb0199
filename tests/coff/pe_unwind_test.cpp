// The x86-64 exception table of kel-dump -p: the function table and the
// decoded unwind information, against llvm-readobj --unwind, and byte
// patches of the unwind data that must be reported without reading past
// the section's contents.

#include <algorithm>
#include <regex>

#include "support.h"

namespace {

using namespace pe_test;

// Small programs are compiled and linked to x64 images, and the report printed for each is checked
// in two ways. PeUnwind parses llvm-readobj's view of an image, rebuilds from it the text the
// report should contain and searches for that text. PeUnwindPatch takes the bytes of the image
// built from this source, changes a few fields in a copy and looks for a fixed message. Both get
// the report through report_of. The patches use fixed entry numbers and offsets, so they depend on
// the exact layout this source produces, which the test asserts before it patches.
const char kUnwindSource[] =
    "void sink(volatile char *p);\n"
    "int _fltused;\n"
    "void __chkstk(void) {}\n"
    "int helper(int n) { volatile char buf[512]; buf[n] = 1; sink(buf); return buf[3]; }\n"
    "int many(int a, int b, int c, int d) { volatile char buf[64]; sink(buf);\n"
    "  return a * b + c * d + helper(a) + helper(b); }\n"
    "int dyn(int n, int a, int b, int c) { volatile char *p = __builtin_alloca(n);\n"
    "  sink(p); sink(p); return a + b * c + p[1]; }\n"
    "double keep(double a, double b, double c) { sink(0); double r = a * b; sink(0);\n"
    "  return r + c * a + b; }\n"
    "void sink(volatile char *p) { if (p) p[0] = 0; }\n"
    "int entry(void) { return many(1, 2, 3, 4) + dyn(4, 1, 2, 3) + (int)keep(1, 2, 3); }\n";

// Functions with exception and termination handlers (the handler is a
// stand-in: the image never runs).
const char kTrySource[] =
    "void sink(volatile char *p);\n"
    "int __C_specific_handler(void) { return 0; }\n"
    "void sink(volatile char *p) { if (p) p[0] = 0; }\n"
    "int guarded(int n) { volatile char buf[64]; int r = 0;\n"
    "  __try { sink(buf); r = buf[n]; } __except (1) { r = -1; } return r; }\n"
    "int entry(void) { return guarded(3); }\n";

// Builds NAME.exe from SOURCE; true when it exists.
bool build_x64_image(const std::string &name, const char *source) {
  // The stream is a temporary, destroyed at the end of this statement, so the source is flushed
  // and closed before clang opens it.
  std::ofstream(path(name + ".c")) << source;
  return run("clang --target=x86_64-pc-windows-msvc -O2 -c " + name + ".c -o " + name +
             ".obj && lld-link /nologo /nodefaultlib /entry:entry /subsystem:console " + name +
             ".obj /out:" + name + ".exe >/dev/null");
}

// The static result makes one process build unw.exe only once, however many patches ask for it. A
// failed build is remembered too, so each later caller fails its assertion without trying again.
bool build_unwind_image() {
  static const bool ok = build_x64_image("unw", kUnwindSource);
  return ok;
}

// The report of FILE, printed in this process (so that the sanitizers
// watch every read of the unwind data).
std::string report_of(const std::string &file) {
  object obj = open(file);
  // The early returns give texts that no test expects, so a failure here shows up in the message
  // of the search that misses.
  if (obj == nullptr || !kel_check_format(obj.get(), kel_format_object)) return "<unreadable>";
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  if (f == nullptr) return "<no stream>";
  _kel_pex64_print_private_kel_data_common(obj.get(), f);
  // open_memstream brings buf and len up to date only on a flush or close, so the stream must be
  // closed before they are read. The buffer then belongs to the caller, hence the free below.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// The width is a minimum filled with zeros, and longer values are not cut: hex(40, 1) gives 28,
// and hex(0x2010, 8) gives 00002010. The digits are lower case, as in the report.
std::string hex(uint64_t v, int width) {
  char b[32];
  std::snprintf(b, sizeof b, "%0*llx", width, static_cast<unsigned long long>(v));
  return b;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One unwind code of llvm-readobj in this report's words.
std::string code_text(const std::string &op, const std::string &args) {
  std::smatch m;
  // llvm-readobj gives the size in decimal and the report gives it in hexadecimal: size=40 becomes
  // "rsp = rsp - 0x28".
  if (op == "ALLOC_LARGE" || op == "ALLOC_SMALL") {
    std::regex_search(args, m, std::regex("size=(\\d+)"));
    return std::string(op == "ALLOC_LARGE" ? "alloc large" : "alloc small") +
           " area: rsp = rsp - 0x" + hex(std::stoull(m[1].str()), 1);
  }
  if (op == "PUSH_NONVOL") {
    std::regex_search(args, m, std::regex("reg=(\\w+)"));
    return "push " + lower(m[1].str());
  }
  if (op == "SET_FPREG") {
    std::regex_search(args, m, std::regex("reg=(\\w+), offset=0x([0-9A-Fa-f]+)"));
    return "FPReg: " + lower(m[1].str()) + " = rsp + 0x" + lower(m[2].str()) + " (info = 0x0)";
  }
  if (op == "SAVE_NONVOL" || op == "SAVE_XMM128") {
    std::regex_search(args, m, std::regex("reg=(\\w+), offset=0x([0-9A-Fa-f]+)"));
    return "save " + lower(m[1].str()) + " at rsp + 0x" + lower(m[2].str());
  }
  // An operation not handled above turns into text starting with a question mark, so the failed
  // search names the operation that lacks a translation.
  return "?" + op;
}

// The two handler flags are bits that may be combined, so 3 names both. Chaining is accepted only
// alone, and a value such as 5 gives the question mark.
const char *flags_text(unsigned flags) {
  switch (flags) {
    case 0: return "none";
    case 1: return "UNW_FLAG_EHANDLER";
    case 2: return "UNW_FLAG_UHANDLER";
    case 3: return "UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER";
    case 4: return "UNW_FLAG_CHAININFO";
    default: return "?";
  }
}

struct unwind_image {
  const char *name;
  const char *source;
  int functions;  // with unwind information
  int codes;      // at least
  // When true, each function that has unwind information must also have a handler; when false,
  // none may.
  bool handlers;
};

// The counts cover only functions with a table entry. The first source defines seven functions and
// expects four, because x64 leaf functions that leave the stack pointer and the nonvolatile
// registers alone need no unwind data.
constexpr unwind_image kUnwindImages[] = {
    {"unw", kUnwindSource, 4, 5, false},
    {"try", kTrySource, 2, 7, true},
};

class PeUnwind : public ::testing::TestWithParam<unwind_image> {};

TEST_P(PeUnwind, MatchesLlvmReadobj) {
  const unwind_image &k = GetParam();
  const std::string file = std::string(k.name) + ".exe";
  ASSERT_TRUE(std::string(k.name) == "unw" ? build_unwind_image()
                                           : build_x64_image(k.name, k.source));
  const std::string ours = report_of(file);
  const std::string theirs = output_of("llvm-readobj --unwind " + file);
  ASSERT_NE(ours.find("\nThe Function Table (interpreted .pdata section contents)\n"
                      "vma:\t\t\tBeginAddress\t EndAddress\t  UnwindData\n"),
            std::string::npos)
      << ours;
  const size_t dump_at = ours.find("\nDump of .rdata\n");
  ASSERT_NE(dump_at, std::string::npos) << ours;
  // The report is split so that rows are looked for only in the function table and blocks only in
  // the dump after it.
  const std::string table = ours.substr(0, dump_at), dump = ours.substr(dump_at);

  // Each function of llvm-readobj, its row in the table and its block in the dump.
  const std::regex fn_re(
      "StartAddress: \\(0x([0-9A-F]+)\\)\n\\s*EndAddress: \\(0x([0-9A-F]+)\\)\n"
      "\\s*UnwindInfoAddress: \\(0x([0-9A-F]+)\\)\n\\s*UnwindInfo \\{\n"
      "\\s*Version: (\\d+)\n\\s*Flags \\[ \\(0x([0-9A-F]+)\\)\n[^\\]]*\\]\n\\s*PrologSize: (\\d+)\n"
      "\\s*FrameRegister: (\\S+)[^\n]*\n\\s*FrameOffset: (\\S+)\n\\s*UnwindCodeCount: (\\d+)\n"
      "\\s*UnwindCodes \\[\n([^\\]]*)\\]\n(\\s*Handler: \\(0x([0-9A-F]+)\\))?");
  int functions = 0, codes = 0, handlers = 0;
  bool frame_reg_seen = false;
  // Groups 1 to 3 are the addresses, 4 to 6 version, flags and prologue size, 7 and 8 the frame, 9
  // and 10 the code count and list, 11 and 12 the optional handler. The default-constructed end
  // also closes the inner loop over the codes.
  for (std::sregex_iterator it(theirs.begin(), theirs.end(), fn_re), end; it != end; ++it) {
    const std::smatch &m = *it;
    const uint64_t begin = std::stoull(m[1].str(), nullptr, 16);
    const uint64_t fend = std::stoull(m[2].str(), nullptr, 16);
    const uint64_t unwind = std::stoull(m[3].str(), nullptr, 16);
    const std::string row = hex(begin, 16) + " " + hex(fend, 16) + " " + hex(unwind, 16) + "\n";
    EXPECT_NE(table.find(":\t" + row), std::string::npos) << row << table;

    // Subtracting the image base 0x140000000 gives the rva: 0x140002010 is printed as 00002010.
    std::string want = " " + hex(unwind, 16) + " (rva: " + hex(unwind - 0x140000000u, 8) +
                       "): " + hex(begin, 16) + " - " + hex(fend, 16) + "\n";
    want += "\tVersion: " + m[4].str() + ", Flags: " +
            flags_text(static_cast<unsigned>(std::stoul(m[5].str(), nullptr, 16))) + "\n";
    char line[160];
    const std::string reg = m[7].str();
    frame_reg_seen |= reg != "-";
    // The prologue size is read as decimal and printed as hexadecimal. A dash from llvm-readobj
    // means no frame register, for which the report says offset 0 and register none; otherwise
    // substr(2) drops the 0x that the format string already supplies.
    std::snprintf(line, sizeof line,
                  "\tNbr codes: %s, Prologue size: 0x%02x, Frame offset: 0x%s, Frame reg: %s\n",
                  m[9].str().c_str(), static_cast<unsigned>(std::stoul(m[6].str())),
                  m[8].str() == "-" ? "0" : lower(m[8].str().substr(2)).c_str(),
                  reg == "-" ? "none" : lower(reg).c_str());
    want += line;
    // The list and the expression are named objects because a regex iterator keeps references into
    // both; temporaries would be gone before the loop ran.
    const std::string list = m[10].str();
    const std::regex code_re("0x([0-9A-F]+): (\\w+) ?([^\n]*)\n");
    for (std::sregex_iterator c(list.begin(), list.end(), code_re); c != end; ++c) {
      want += "\t  pc+0x" + hex(std::stoull((*c)[1].str(), nullptr, 16), 2) + ": " +
              code_text((*c)[2].str(), (*c)[3].str()) + "\n";
      ++codes;
    }
    if (m[11].matched) {
      want += "\tHandler: " + hex(std::stoull(m[12].str(), nullptr, 16), 16) + ".\n";
      ++handlers;
    }
    // The block is searched as one string, so the order of its lines is checked as well as their
    // text.
    EXPECT_NE(dump.find(want), std::string::npos) << want << dump;
    ++functions;
  }
  // The counts keep the test from passing when the expression matches nothing, for example after a
  // change in llvm-readobj's output, since the loop would then check no function at all.
  EXPECT_EQ(functions, k.functions) << theirs;
  EXPECT_GE(codes, k.codes);
  EXPECT_TRUE(frame_reg_seen);
  EXPECT_EQ(handlers, k.handlers ? k.functions : 0);
}

INSTANTIATE_TEST_SUITE_P(Images, PeUnwind, ::testing::ValuesIn(kUnwindImages),
                         [](const auto &info) { return std::string(info.param.name); });

// Where the fixture's tables lie: P the .pdata raw pointer and PRVA its
// address, X the .rdata raw pointer, XRVA its address and XSIZE the size
// of its contents.
struct layout {
  // p and x are file offsets and index the byte vector, while prva and xrva are the values to
  // store in the image's address fields. Thus x + n and xrva + n mean the same byte of .rdata.
  uint64_t p, prva, x, xrva, xsize;
};

// A patch of the image at offsets worked out from the sections, then the
// text the report must hold.
struct unwind_patch {
  // Used both as the test's name and in the name of the patched file, so it must be unique and
  // hold only letters, digits and underscores.
  const char *name;
  // A plain function pointer, to which lambdas without captures convert, lets the table of patches
  // be constexpr.
  void (*apply)(std::vector<uint8_t> &b, const layout &l);
  const char *expect;
};

// The VirtualSize field of the .pdata section header.
size_t pdata_header_virtual_size(const std::vector<uint8_t> &b) {
  // The field at 0x3c locates the PE signature. After its 4 bytes comes the 20-byte COFF header,
  // with the section count at +6 and the optional header's size at +20, so the section headers
  // start at 24 plus that size. Each takes 40 bytes.
  const size_t lfanew = get<uint32_t>(b, 0x3c);
  const size_t opt = get<uint16_t>(b, lfanew + 20);
  const size_t count = get<uint16_t>(b, lfanew + 6);
  for (size_t i = 0, h = lfanew + 24 + opt; i < count; ++i, h += 40)
    if (std::memcmp(&b.at(h), ".pdata\0\0", 8) == 0) return h + 8;
  // Reached when no header has the name; the test has already found a .pdata section before it
  // applies a patch.
  return 0;
}

// The last function's unwind data, at .rdata + 0x18 in the fixture.
constexpr unwind_patch kUnwindPatches[] = {
    {"HeadPastTheSection",
     [](std::vector<uint8_t> &b, const layout &l) {
       // Table entries are 12 bytes with the unwind address at +8, so 3 * 12 + 8 is that field of
       // the fourth entry. Only 2 bytes remain at the new address, too few for the 4-byte head.
       put<uint32_t>(b, l.p + 3 * 12 + 8, static_cast<uint32_t>(l.xrva + l.xsize - 2));
     },
     "\nwarning: xdata section corrupt\n"},
    {"CountPastTheBuffer",
     [](std::vector<uint8_t> &b, const layout &l) {
       // Byte 2 of the head is the code count. At 2 bytes each, 255 codes would need 510 bytes.
       b.at(l.x + 0x18 + 2) = 0xff;
     },
     "\tNbr codes: 255, Prologue size: 0x04, Frame offset: 0x0, Frame reg: none\n"
     "Too many unwind codes (255)\n"},
    {"OperandPastTheCodes",
     [](std::vector<uint8_t> &b, const layout &l) {
       // This changes the block at the very start of .rdata, not the last function's. With a count
       // of 1 the slot holding the size no longer belongs to the codes.
       b.at(l.x + 2) = 1;  // ALLOC_LARGE needs a second slot
     },
     "\tNbr codes: 1, Prologue size: 0x07, Frame offset: 0x0, Frame reg: none\n"
     "\t  pc+0x07: <truncated unwind code>\n"},
    {"HandlerPastTheSection",
     [](std::vector<uint8_t> &b, const layout &l) {
       // Six bytes are the 4-byte head and one 2-byte code, which end exactly at the section's
       // end. The code can still be decoded, but the handler address after it lies outside.
       const uint64_t at = l.xsize - 6, x = l.x;
       put<uint32_t>(b, l.p + 3 * 12 + 8, static_cast<uint32_t>(l.xrva + at));
       b.at(x + at) = 0x09;  // version 1, exception handler
       b.at(x + at + 1) = 0;
       b.at(x + at + 2) = 1;
       b.at(x + at + 3) = 0;
       b.at(x + at + 4) = 0;
       // The low four bits, 2, are the operation and the high four, 4, its operand: 4 * 8 + 8 =
       // 40, or 0x28.
       b.at(x + at + 5) = 0x42;  // alloc small area of 0x28
     },
     "\tVersion: 1, Flags: UNW_FLAG_EHANDLER\n"
     "\tNbr codes: 1, Prologue size: 0x00, Frame offset: 0x0, Frame reg: none\n"
     "\t  pc+0x00: alloc small area: rsp = rsp - 0x28\n"
     "\tHandler: <past the end of the section>.\n"},
    {"ChainPastTheSection",
     [](std::vector<uint8_t> &b, const layout &l) {
       // After the 4-byte head only 4 bytes remain, while a chained function entry takes 12. In
       // 0x21 the low three bits are version 1 and the bits above them hold flag 4.
       const uint64_t at = l.xsize - 8;
       put<uint32_t>(b, l.p + 3 * 12 + 8, static_cast<uint32_t>(l.xrva + at));
       put<uint32_t>(b, l.x + at, 0x00000021u);  // version 1, chained, no codes
     },
     "\tVersion: 1, Flags: UNW_FLAG_CHAININFO\n"
     "\tNbr codes: 0, Prologue size: 0x00, Frame offset: 0x0, Frame reg: none\n"
     "\tChain: <past the end of the section>.\n"},
    {"UnknownVersion",
     [](std::vector<uint8_t> &b, const layout &l) {
       // Only the version changes, to 3 with no flags; the following bytes 04 01 00 04 62 are the
       // fixture's own and appear in the raw dump.
       b.at(l.x + 0x18) = 0x03;
     },
     "\tVersion 3 (unknown).\n\t  000: 03 04 01 00 04 62"},
    {"SharedUnwindData",
     [](std::vector<uint8_t> &b, const layout &l) {
       // The fourth entry takes over the third entry's unwind address, so two functions name one
       // block.
       put<uint32_t>(b, l.p + 3 * 12 + 8, get<uint32_t>(b, l.p + 2 * 12 + 8));
     },
     " 0000000140002010 also used for function at 00000001400010f0\n"},
    {"ChainedEntry",
     [](std::vector<uint8_t> &b, const layout &l) {
       // prva + 12 is the address of the second table entry, and the low bit marks the field as
       // pointing to an entry instead of to unwind data.
       put<uint32_t>(b, l.p + 3 * 12 + 8, static_cast<uint32_t>(l.prva + 12) | 1);
     },
     "\t shares information with pdata element at 0x0000000000002008.\n"},
    {"Version2Epilog",
     [](std::vector<uint8_t> &b, const layout &l) {
       // Version 2, two codes: an epilog of length 5, then the allocation.
       const uint8_t block[8] = {0x02, 0x04, 0x02, 0x00, 0x05, 0x16, 0x04, 0x62};
       // The block has a 4-byte head and two codes. In its last byte, 0x62, operation 2 has
       // operand 6, and 6 * 8 + 8 = 56 gives the 0x38 expected below.
       std::memcpy(&b.at(l.x + 0x18), block, sizeof block);
     },
     "\tVersion: 2, Flags: none\n"
     "\tNbr codes: 2, Prologue size: 0x04, Frame offset: 0x0, Frame reg: none\n"
     "\tv2 epilog (length: 05) at pc+: 0x3b\n"
     "\t  pc+0x04: alloc small area: rsp = rsp - 0x38\n"},
    {"TableSizeNotAMultiple",
     [](std::vector<uint8_t> &b, const layout &) {
       // 30 bytes are two whole entries of 12 and half of a third.
       put<uint32_t>(b, pdata_header_virtual_size(b), 30);
     },
     "Warning: .pdata section size (30) is not a multiple of 12\n"},
    {"ContentsSmallerThanTheTable",
     [](std::vector<uint8_t> &b, const layout &) {
       const size_t vs = pdata_header_virtual_size(b);
       // 36 bytes are three entries and 24 are two. Both are multiples of 12, so only the
       // difference between the sizes is reported.
       put<uint32_t>(b, vs, 36);
       put<uint32_t>(b, vs + 8, 24);  // SizeOfRawData
     },
     "Warning: .pdata section size (24) is smaller than virtual size (36)\n"
     "\nThe Function Table (interpreted .pdata section contents)\n"
     "vma:\t\t\tBeginAddress\t EndAddress\t  UnwindData\n"
     " 0000000140004000:\t"},
    // A table with nothing in the file and a header claiming 600 MB: the
    // headers are printed and nothing is read (no buffer of that size).
    {"TableWithoutContents",
     [](std::vector<uint8_t> &b, const layout &) {
       const size_t vs = pdata_header_virtual_size(b);
       // 0x24000000 is a multiple of 12 and both sizes agree, so neither size warning applies and
       // only the missing contents matter.
       put<uint32_t>(b, vs, 0x24000000);
       put<uint32_t>(b, vs + 8, 0x24000000);  // SizeOfRawData
       put<uint32_t>(b, vs + 12, 0);          // PointerToRawData
     },
     "\nThe Function Table (interpreted .pdata section contents)\n"
     "vma:\t\t\tBeginAddress\t EndAddress\t  UnwindData\n"},
};

class PeUnwindPatch : public ::testing::TestWithParam<unwind_patch> {};

TEST_P(PeUnwindPatch, IsReportedWithinTheSection) {
  const unwind_patch &k = GetParam();
  ASSERT_TRUE(build_unwind_image());
  // Zeroed so that a section not found leaves its offset at 0, which the assertions after the loop
  // catch.
  layout l{};
  for (const ref_section &s : reference_sections("unw.exe")) {
    if (s.name == ".pdata") {
      l.p = s.raw_pointer;
      l.prva = s.virtual_address;
    }
    if (s.name == ".rdata") {
      l.x = s.raw_pointer;
      l.xrva = s.virtual_address;
      // The contents the library reads end at the smaller of the two sizes.
      l.xsize = std::min(s.raw_size, s.virtual_size);
    }
  }
  ASSERT_NE(l.p, 0u);
  ASSERT_NE(l.x, 0u);
  std::vector<uint8_t> bytes = read_bytes("unw.exe");
  // The fixture's last function has one small-area code at .rdata + 0x18.
  ASSERT_EQ(get<uint32_t>(bytes, l.x + 0x18), 0x00010401u);
  ASSERT_EQ(get<uint32_t>(bytes, l.p + 3 * 12 + 8), l.xrva + 0x18);
  k.apply(bytes, l);
  // Each patch goes to its own file, so unw.exe stays unchanged for the other tests that share it.
  const std::string file = std::string("unw-") + k.name + ".exe";
  ASSERT_TRUE(write_bytes(file, bytes));
  const std::string ours = report_of(file);
  EXPECT_NE(ours.find(k.expect), std::string::npos) << ours;
  // The client prints the same report and exits 0.
  EXPECT_TRUE(run("'" KEL_BINARY_DIR "/examples/kel-dump/kel-dump' -p " + file + " >/dev/null"));
}

INSTANTIATE_TEST_SUITE_P(Patches, PeUnwindPatch, ::testing::ValuesIn(kUnwindPatches),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
