// The core-note layout rows serve readers and writers alike: a descriptor
// filled by a row is found again by its size (or version) and reads back
// the values written, at the places the row names.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "elf/core-note-layouts.h"

namespace {

using namespace kel_elf;

// The note borrows the vector's bytes rather than copying them, so the vector must outlive the
// note and must not be resized. Later writes through the vector show in the note, which the
// version test relies on. Fields other than the size and the data pointer stay zero.
elf_note note_over(std::vector<uint8_t> &desc) {
  elf_note n{};
  n.descsz = static_cast<uint32_t>(desc.size());
  n.descdata = reinterpret_cast<char *>(desc.data());
  return n;
}

TEST(NoteLayouts, FixedStatusRecordsRoundTrip) {
  const prstatus_layout *rows[] = {&prstatus_linux64, &prstatus_x32, &prstatus_linux32};
  for (const prstatus_layout *l : rows) {
    SCOPED_TRACE(l->name);
    std::vector<uint8_t> regs(l->regs.size);
    // Counting from 1 gives a pattern that a zeroed or shifted register block would not match.
    for (size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint8_t> desc(l->descsz);
    fill_prstatus(desc.data(), *l, 4242, 11, regs.data(), false);
    const elf_note n = note_over(desc);
    EXPECT_EQ(find_layout(rows, &n, false), l);
    EXPECT_EQ(note_get(&n, l->signal, false), 11u);
    EXPECT_EQ(note_get(&n, l->lwpid, false), 4242u);
    EXPECT_EQ(std::memcmp(desc.data() + l->regs.offset, regs.data(), regs.size()), 0);
  }
}

TEST(NoteLayouts, ProcessRecordsRoundTripAndCutLongTexts) {
  const psinfo_layout *rows[] = {&psinfo_linux64, &psinfo_linux32};
  for (const psinfo_layout *l : rows) {
    SCOPED_TRACE(l->name);
    std::vector<uint8_t> desc(l->descsz);
    const std::string long_name(40, 'p');
    // The name is longer than the program field, so the fill has to cut it; the command fits with
    // its NUL and keeps its trailing space.
    fill_psinfo(desc.data(), *l, long_name.c_str(), "prog -x ");
    const elf_note n = note_over(desc);
    EXPECT_EQ(find_layout(rows, &n, false), l);
    // A name that fills the field has no NUL of its own.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(desc.data()) + l->program.offset,
                          l->program.size),
              long_name.substr(0, l->program.size));
    EXPECT_STREQ(reinterpret_cast<char *>(desc.data()) + l->command.offset, "prog -x ");
    EXPECT_EQ(note_get(&n, l->pid, false), 0u);
  }
}

TEST(NoteLayouts, VersionedRecordsNeedVersionOneAndTheirFixedPart) {
  const prstatus_layout *rows[] = {&prstatus_freebsd32, &prstatus_freebsd64};
  for (const prstatus_layout *l : rows) {
    SCOPED_TRACE(l->name);
    // For these rows descsz covers just the fixed part; the 16 extra bytes are the registers that
    // regs_size announces.
    std::vector<uint8_t> desc(l->descsz + 16);
    note_put(desc.data(), l->version, 1, true);
    note_put(desc.data(), l->regs_size, 16, true);
    elf_note n = note_over(desc);
    // A table of one row keeps the other FreeBSD row from answering the search.
    const prstatus_layout *one[] = {l};
    EXPECT_EQ(find_layout(one, &n, true), l);
    EXPECT_EQ(note_get(&n, l->regs_size, true), 16u);
    // The bytes still say version 1, so the length alone, one short of the fixed part, causes the
    // refusal.
    n.descsz = l->descsz - 1;
    EXPECT_EQ(find_layout(one, &n, true), nullptr);
    n.descsz = l->descsz;
    note_put(desc.data(), l->version, 2, true);
    EXPECT_EQ(find_layout(one, &n, true), nullptr);
  }
}

}  // namespace
