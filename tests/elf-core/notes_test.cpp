// The note-list parser and the note readers of every owner, driven with
// note lists built here over a core file and an object.

#include "support.h"

// The i386 back end's readers (reached through its back-end record).
bool elf_i386_grok_prstatus(kel *obj, elf_note *note);
bool elf_i386_grok_psinfo(kel *obj, elf_note *note);

namespace {

using namespace elf_core_test;

// One external note: header, name padded to 4, descriptor padded to 4
// (PAD_LAST false leaves the last descriptor unpadded).
void put_note(std::vector<uint8_t> &out, const std::string &name,
              uint32_t type, const std::vector<uint8_t> &d,
              bool pad_desc = true, bool nul = true) {
  // Both sizes are stored without padding: "CORE" gives namesz 5, although the name takes 8 bytes
  // in the list.
  const uint32_t namesz = static_cast<uint32_t>(name.size() + (nul ? 1 : 0));
  const uint32_t descsz = static_cast<uint32_t>(d.size());
  // The words are written in the host's byte order, so the lists suit the little-endian cores when
  // the tests run on a little-endian host.
  auto word = [&](uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
  };
  word(namesz);
  word(descsz);
  word(type);
  out.insert(out.end(), name.begin(), name.end());
  if (nul) out.push_back(0);
  while (out.size() % 4 != 0) out.push_back(0);
  out.insert(out.end(), d.begin(), d.end());
  // Padding is measured from the start of the whole list, which works because each earlier note
  // ended on a multiple of 4. A note left unpadded must therefore be the last one.
  if (pad_desc)
    while (out.size() % 4 != 0) out.push_back(0);
}

// Parses BYTES from an exact-size heap copy, so that any read past the
// list is caught.
bool parse(kel *obj, const std::vector<uint8_t> &bytes,
           kel_file_ptr offset = 0x1000) {
  // The copy is freed on return, so whatever a test inspects afterwards, such as the build id or
  // the probes, must be held by the object itself. An empty list is passed as a null pointer with
  // size 0. The offset is the list's supposed place in the file, from which the expected section
  // offsets are counted.
  std::unique_ptr<char[]> copy(new char[bytes.empty() ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return elf_parse_notes(obj, bytes.empty() ? nullptr : copy.get(),
                         bytes.size(), offset);
}

// The core files are written once for the suite, but each test opens them anew, because parsing
// adds sections and changes the process ids kept in the object. Tests that need a clean state
// midway open a further object from the same file.
class Notes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(yaml2obj("n64.core", core_yaml(true, "EM_X86_64", {})));
    ASSERT_TRUE(yaml2obj("n32.core", core_yaml(false, "EM_386", {})));
  }
  void SetUp() override {
    core64 = open_as("n64.core", kel_format_core);
    core32 = open_as("n32.core", kel_format_core);
    ASSERT_NE(core64, nullptr);
    ASSERT_NE(core32, nullptr);
  }
  object core64, core32;
};

TEST_F(Notes, MalformedListsFailAndKeepWhatWasRead) {
  std::vector<uint8_t> good;
  // This note takes 28 bytes: a 12-byte header, 8 for the padded name and 8 for the descriptor.
  put_note(good, "CORE", NT_FPREGSET, std::vector<uint8_t>(8, 1));
  struct row {
    const char *what;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  std::vector<row> rows;
  rows.push_back({"empty", {}, true});
  rows.push_back({"one note", good, true});
  {
    std::vector<uint8_t> b = good;
    // Eight bytes are too few for a 12-byte note header, so the list ends neither cleanly nor with
    // a whole note.
    b.insert(b.end(), 8, 0);
    rows.push_back({"trailing 8-byte fragment", b, false});
  }
  {
    std::vector<uint8_t> b = good;
    // The list ends after the fifth descriptor byte. It must be accepted although rounding the
    // descriptor up to 8 would pass the end.
    put_note(b, "CORE", 2, std::vector<uint8_t>(5, 2), false);
    rows.push_back({"unpadded last descriptor", b, true});
  }
  {
    std::vector<uint8_t> b;
    put_note(b, "CORE", 2, std::vector<uint8_t>(8, 2));
    // Byte 0 is the low byte of namesz, which becomes 240 in a list of 28 bytes.
    b[0] = 0xf0;  // namesz beyond the list
    rows.push_back({"name past the end", b, false});
  }
  {
    std::vector<uint8_t> b;
    put_note(b, "CORE", 2, std::vector<uint8_t>(8, 2));
    // Byte 4 is the low byte of descsz. The descriptor starts at 20, so 9 bytes would end at 29,
    // one past the 28 available.
    b[4] = 9;  // descsz one past the end
    rows.push_back({"descriptor past the end", b, false});
  }
  {
    std::vector<uint8_t> b;
    put_note(b, "CORE", 2, std::vector<uint8_t>(8, 2));
    // Byte 7 is the top byte of descsz, making it 0xff000008.
    b[7] = 0xff;  // descsz near 4 GiB
    rows.push_back({"huge descriptor", b, false});
  }
  {
    // A name reaching the end of the list with no descriptor.
    std::vector<uint8_t> b;
    // Header and padded name take 20 bytes, so the descriptor starts exactly at the end of the
    // list, which is valid for a length of zero.
    put_note(b, "CORE", 0x7777, {});
    rows.push_back({"empty descriptor at the end", b, true});
  }
  for (const row &r : rows) {
    // A fresh core for each row keeps sections made by one list from affecting the next.
    object core = open_as("n64.core", kel_format_core);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(parse(core.get(), r.bytes), r.ok) << r.what;
  }
  // A failure after a good note keeps the good note's section.
  std::vector<uint8_t> b = good;
  b.insert(b.end(), 8, 0);
  // The list has no status note to name a process, so the pid set here supplies the 7 in
  // ".reg2/7".
  kel_elf_tdata(core64.get())->core_data->pid = 7;
  EXPECT_FALSE(parse(core64.get(), b));
  kel_section *s = kel_get_section_by_name(core64.get(), ".reg2/7");
  ASSERT_NE(s, nullptr);
  // The descriptor lies 20 bytes into the list: 12 for the header and 8 for the padded name
  // "CORE".
  EXPECT_EQ(s->file_offset, 0x1000 + 12 + 8);
}

TEST_F(Notes, GenericStatusReaderKeepsTheFirstSignalAndPid) {
  // Status notes of the 64-bit Linux layout reach the generic reader when
  // a back end has none: use the generic vector.
  ASSERT_TRUE(yaml2obj("gen.core", core_yaml(true, "EM_AARCH64", {})));
  object core = open_as("gen.core", kel_format_core);
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(core->target, &elf64_le_vec);
  std::vector<uint8_t> b;
  // The two notes differ in both signal and process id, so the checks can tell which one each
  // field came from: signal and pid stay with the first, while lwpid follows the latest.
  put_note(b, "CORE", NT_PRSTATUS, prstatus64(11, 501, 0).b);
  put_note(b, "CORE", NT_PRSTATUS, prstatus64(4, 502, 0).b);
  // A 100-byte descriptor fits no known layout; it is passed over and the parse still succeeds.
  put_note(b, "CORE", NT_PRSTATUS, std::vector<uint8_t>(100));  // ignored
  ASSERT_TRUE(parse(core.get(), b));
  const kel_elf_core_data *cd = kel_elf_tdata(core.get())->core_data;
  EXPECT_EQ(cd->failing_signal, 11);
  EXPECT_EQ(cd->pid, 501);
  EXPECT_EQ(cd->lwpid, 502);
  kel_section *reg = kel_get_section_by_name(core.get(), ".reg");
  ASSERT_NE(reg, nullptr);
  // The plain ".reg" section must stand for the first thread, 501, and not be moved by the later
  // note for 502.
  EXPECT_EQ(reg->file_offset,
            kel_get_section_by_name(core.get(), ".reg/501")->file_offset);
  EXPECT_NE(kel_get_section_by_name(core.get(), ".reg/502"), nullptr);
}

TEST_F(Notes, OwnerReaders) {
  kel *c = core64.get();
  kel_elf_core_data *cd = kel_elf_tdata(c)->core_data;
  // QNX: the status note's thread id names the register notes after it.
  std::vector<uint8_t> qnx;
  // The status descriptor has the process id at byte 0 and the thread id at byte 4. The register
  // note carries no id, so the order of these two notes matters.
  put_note(qnx, "QNX", 8, desc(16).u32(0, 90).u32(4, 7).u32(8, 0x80).b);
  put_note(qnx, "QNX", 9, std::vector<uint8_t>(32, 1));
  ASSERT_TRUE(parse(c, qnx));
  EXPECT_EQ(cd->pid, 90);
  EXPECT_EQ(cd->lwpid, 7);
  EXPECT_NE(kel_get_section_by_name(c, ".qnx_core_status/7"), nullptr);
  EXPECT_NE(kel_get_section_by_name(c, ".reg/7"), nullptr);
  EXPECT_NE(kel_get_section_by_name(c, ".reg"), nullptr);

  // NetBSD: the thread id follows the at-sign; x86 numbers its register
  // notes from 33.
  object n = open_as("n64.core", kel_format_core);
  std::vector<uint8_t> nb;
  put_note(nb, "NetBSD-CORE@5", 32, std::vector<uint8_t>(8));
  // Type 33 holds the general registers and becomes ".reg/5"; type 35 becomes ".reg2/5".
  put_note(nb, "NetBSD-CORE@5", 33, std::vector<uint8_t>(8));
  put_note(nb, "NetBSD-CORE@5", 35, std::vector<uint8_t>(8));
  ASSERT_TRUE(parse(n.get(), nb));
  EXPECT_NE(kel_get_section_by_name(n.get(), ".reg/5"), nullptr);
  EXPECT_NE(kel_get_section_by_name(n.get(), ".reg2/5"), nullptr);
  // A lookup by name would not reveal duplicates, so the whole section list is walked. The count
  // of 1 shows that type 32 did not produce a register section as well.
  int regs = 0;
  for (kel_section *s = n->first_section; s != nullptr; s = s->next)
    if (std::strncmp(s->name, ".reg/", 5) == 0) ++regs;
  EXPECT_EQ(regs, 1);

  // Windows thread status.
  object w = open_as("n64.core", kel_format_core);
  std::vector<uint8_t> win;
  // The record kind, 2, is at byte 0 and the thread id, 9, at byte 8. The register context starts
  // at byte 12, which leaves 728 - 12 = 716 bytes for the section.
  put_note(win, "win32", NT_WIN32PSTATUS, desc(728).u32(0, 2).u32(8, 9).b);
  ASSERT_TRUE(parse(w.get(), win));
  kel_section *wr = kel_get_section_by_name(w.get(), ".reg/9");
  ASSERT_NE(wr, nullptr);
  EXPECT_EQ(wr->size, 716u);
  // The terms are the list's offset, the note header, the name "win32" with its NUL padded to 8,
  // and the 12 bytes before the context.
  EXPECT_EQ(wr->file_offset, 0x1000 + 12 + 8 + 12);
  EXPECT_NE(kel_get_section_by_name(w.get(), ".reg"), nullptr);

  // OpenBSD auxiliary vector and SPU contexts.
  object o = open_as("n64.core", kel_format_core);
  std::vector<uint8_t> ob;
  put_note(ob, "OpenBSD", NT_OPENBSD_AUXV, std::vector<uint8_t>(24));
  // For SPU notes the owner name itself becomes the section name, so each context gets its own
  // section.
  put_note(ob, "SPU/1/regs", 1, std::vector<uint8_t>(6));
  ASSERT_TRUE(parse(o.get(), ob));
  kel_section *auxv = kel_get_section_by_name(o.get(), ".auxv");
  ASSERT_NE(auxv, nullptr);
  EXPECT_EQ(auxv->size, 24u);
  kel_section *spu = kel_get_section_by_name(o.get(), "SPU/1/regs");
  ASSERT_NE(spu, nullptr);
  EXPECT_EQ(spu->alignment_power, 1u);
}

// Every owner, type and short descriptor: nothing is read beyond the
// descriptor (the sanitizers watch), and the parse ends.
TEST_F(Notes, ShortAndOddDescriptorsAreReadSafely) {
  // The NetBSD names cover a missing thread number, no digits after the at-sign, and a number too
  // large for 32 bits.
  const char *owners[] = {"",        "CORE", "LINUX", "FreeBSD", "NetBSD-CORE",
                          "NetBSD-CORE@", "NetBSD-CORE@99999999999", "OpenBSD",
                          "QNX",     "SPU/", "win32"};
  std::vector<uint32_t> types;
  for (uint32_t t = 0; t <= 40; ++t) types.push_back(t);
  for (uint32_t t : {0x100u, 0x102u, 0x202u, 0x300u, 0x30au, 0x400u, 0x403u,
                     0x46494c45u, 0x46e62b7fu, 0x53494749u})
    types.push_back(t);
  // Several sizes come in pairs around a layout's limit: 27 and 28 straddle the fixed part of the
  // 32-bit FreeBSD status record, 727 and 728 the Windows thread record used above.
  const size_t sizes[] = {0, 1, 3, 4, 7, 12, 16, 27, 28, 47, 48, 64, 105,
                          123, 124, 135, 136, 143, 144, 295, 296, 335, 336,
                          727, 728};
  // All combinations go through the same two cores, so sections and ids from earlier notes pile up
  // and the readers also run on that state.
  for (kel *c : {core64.get(), core32.get()}) {
    for (const char *owner : owners)
      for (uint32_t type : types)
        for (size_t size : sizes) {
          // Bytes of 0xff turn lengths and ids inside the descriptor into huge values, which a
          // reader must check against descsz before use.
          std::vector<uint8_t> d(size, 0xff);
          if (size >= 4) d[0] = 1;  // version 1 for the FreeBSD layouts
          std::vector<uint8_t> b;
          // Without padding the descriptor ends on the last byte of the heap copy, so reading even
          // one byte too many leaves the allocation.
          put_note(b, owner, type, d, false);
          (void)parse(c, b);
        }
  }
  // The results are not checked, since a list may rightly be accepted or refused; the test passes
  // by getting here without a sanitizer report.
  SUCCEED();
}

TEST_F(Notes, ObjectNotesGiveBuildIdAndProbes) {
  // The build id is fixed on the linker's command line, so the expected value does not depend on
  // the tool version.
  ASSERT_TRUE(sh_ok("printf 'int f(void){return 1;}' > bid.c && "
                  "clang -c --target=x86_64-linux-gnu bid.c -o bid.o && "
                  "ld.lld --build-id=0x0123456789abcdef -shared bid.o -o "
                  "bid.so"));
  object so = open_as("bid.so", kel_format_object);
  ASSERT_NE(so, nullptr);
  kel_section *s = kel_get_section_by_name(so.get(), ".note.gnu.build-id");
  ASSERT_NE(s, nullptr);
  // The section's raw contents are themselves a note list, so they can go straight to the parser
  // together with their true file offset.
  std::vector<uint8_t> bytes(s->size);
  ASSERT_TRUE(kel_get_section_contents(so.get(), s, bytes.data(), 0, s->size));
  ASSERT_TRUE(parse(so.get(), bytes, s->file_offset));
  ASSERT_NE(so->build_id, nullptr);
  std::string hex;
  for (uint64_t i = 0; i < so->build_id->size; ++i) {
    char h[3];
    // Two digits per byte keep leading zeros, as in 01, so the text can match the listing; the
    // third element of the buffer holds the NUL.
    std::snprintf(h, sizeof h, "%02x", so->build_id->data[i]);
    hex += h;
  }
  const std::string listed = sh_output_here("llvm-readelf --notes bid.so");
  EXPECT_NE(listed.find("Build ID: " + hex), std::string::npos) << listed;
  EXPECT_EQ(hex, "0123456789abcdef");

  // The last of several build ids wins; probes are kept newest first; an
  // empty build id fails.
  std::vector<uint8_t> b;
  put_note(b, "GNU", NT_GNU_BUILD_ID, {1, 2, 3, 4});
  put_note(b, "stapsdt", NT_STAPSDT, {0xaa});
  put_note(b, "GNU", NT_GNU_BUILD_ID, {5, 6});
  put_note(b, "stapsdt", NT_STAPSDT, {0xbb, 0xcc});
  put_note(b, "GNU", 1, {9});  // another type: ignored
  ASSERT_TRUE(parse(so.get(), b));
  ASSERT_EQ(so->build_id->size, 2u);
  EXPECT_EQ(so->build_id->data[0], 5);
  // The head of the list is the two-byte probe parsed last, and its next pointer leads to the
  // one-byte probe 0xaa.
  const kel_elf_sdt_note *p = kel_elf_tdata(so.get())->sdt_notes;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->size, 2u);
  ASSERT_NE(p->next, nullptr);
  EXPECT_EQ(p->next->data[0], 0xaa);
  std::vector<uint8_t> empty;
  put_note(empty, "GNU", NT_GNU_BUILD_ID, {});
  EXPECT_FALSE(parse(so.get(), empty));
}

TEST(PseudoSections, StrndupStopsAtNulOrLength) {
  ASSERT_TRUE(yaml2obj("s.core", core_yaml(true, "EM_X86_64", {})));
  object core = open_as("s.core", kel_format_core);
  ASSERT_NE(core, nullptr);
  // The array has no NUL, so the length alone must stop the copy, and the result must be given its
  // own terminator.
  const char text[] = {'a', 'b', 'c', 'd'};
  EXPECT_STREQ(_kel_elfcore_strndup(core.get(), text, 4), "abcd");
  EXPECT_STREQ(_kel_elfcore_strndup(core.get(), "ab\0cd", 5), "ab");
  EXPECT_STREQ(_kel_elfcore_strndup(core.get(), text, 0), "");
}

TEST_F(Notes, I386ReadersTakeFreeBsdVersionOneLayouts) {
  kel *c = core32.get();
  // Builds a note by hand so that the i386 readers can be called without the list parser. The note
  // borrows both owner and bytes, and namesz counts the NUL. Register offsets are measured from
  // descpos, 0x2000.
  auto make = [](const char *owner, std::vector<uint8_t> &d) {
    elf_note n{};
    n.namesz = std::strlen(owner) + 1;
    n.namedata = const_cast<char *>(owner);
    n.descsz = d.size();
    n.descdata = reinterpret_cast<char *>(d.data());
    n.descpos = 0x2000;
    return n;
  };
  std::vector<uint8_t> st =
      desc(28 + 20).u32(0, 1).u32(8, 20).u32(20, 8).u32(24, 61).b;
  elf_note n = make("FreeBSD", st);
  ASSERT_TRUE(elf_i386_grok_prstatus(c, &n));
  kel_section *reg = kel_get_section_by_name(c, ".reg/61");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, 20u);
  EXPECT_EQ(reg->file_offset, 0x2000 + 28);
  EXPECT_EQ(kel_elf_tdata(c)->core_data->failing_signal, 8);

  // Each row is a descriptor that must be refused; status selects the reader to call. In the
  // second row the registers claim 21 bytes where 48 - 28 leaves 20, one more than the descriptor
  // can hold.
  struct row {
    const char *what, *owner;
    std::vector<uint8_t> d;
    bool status;
  } refused[] = {
      {"version 2", "FreeBSD", desc(48).u32(0, 2).b, true},
      {"registers past the descriptor", "FreeBSD",
       desc(48).u32(0, 1).u32(8, 21).b, true},
      {"148-byte Linux status", "CORE", desc(148).b, true},
      {"short FreeBSD process record", "FreeBSD", desc(100).u32(0, 1).b,
       false},
      {"128-byte Linux process record", "CORE", desc(128).b, false},
  };
  for (row &r : refused) {
    elf_note m = make(r.owner, r.d);
    EXPECT_FALSE(r.status ? elf_i386_grok_prstatus(c, &m)
                          : elf_i386_grok_psinfo(c, &m))
        << r.what;
  }

  std::vector<uint8_t> ps =
      desc(8 + 17 + 81).u32(0, 1).str(8, "fbsdprog").str(25, "fbsdprog -a ").b;
  elf_note p = make("FreeBSD", ps);
  ASSERT_TRUE(elf_i386_grok_psinfo(c, &p));
  // The record holds a trailing space after "-a", which the reader drops.
  EXPECT_STREQ(kel_core_file_failing_command(c), "fbsdprog -a");
  EXPECT_STREQ(kel_elf_tdata(c)->core_data->program_name, "fbsdprog");
}

}  // namespace
