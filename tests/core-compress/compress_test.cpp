// Section compression over hand-built objects: detection of both stored
// forms, transparent decompression, hostile headers and streams,
// compression in memory and class conversion of compression headers.
#include <gtest/gtest.h>

#include "core/compress.h"
#include "fixture.h"

using namespace compress_test;

namespace {

const kind all_kinds[] = {kind::plain, kind::elf32_le, kind::elf32_be,
                          kind::elf64_le, kind::elf64_be};
const kind elf_kinds[] = {kind::elf32_le, kind::elf32_be, kind::elf64_le,
                          kind::elf64_be};

// The stored form of DATA for KIND: the ELF header for ELF kinds, else
// the "ZLIB" form; ALIGN_POWER is the section's alignment.
bytes stored_form(kind k, const bytes &data, uint32_t align_power = 0) {
  // The header announces the uncompressed size. The ELF form also carries the alignment as a
  // value, not a power, so a power of 3 is stored as 8; the "ZLIB" form has no place for it and
  // ignores the argument.
  const bytes header = is_elf(k)
                           ? elf_header(k, ELFCOMPRESS_ZLIB, data.size(),
                                        uint64_t{1} << align_power)
                           : zlib_header(data.size());
  return cat(header, zlib(data));
}

// GoogleTest appends this to the test name, so it must be unique for each parameter and hold only
// letters, digits and underscores.
std::string name_of(const testing::TestParamInfo<kind> &info) {
  return kind_name(info.param);
}

class each_form : public testing::TestWithParam<kind> {};

// ---- Header sizes ----

TEST(compression_header_size, by_class_flag_and_section) {
  // The two expected sizes come from different sources. With a section given, its SHF_COMPRESSED
  // flag decides; with a null section, the object's KEL_FLAG_COMPRESS_ELF_HEADER flag does. A
  // non-zero answer is 12 for 32-bit ELF and 24 for 64-bit, and a plain object gives 0 in both
  // cases.
  struct row {
    kind k;
    bool shf_compressed;
    uint32_t flags;
    int section_size;
    int object_size;
  };
  const row rows[] = {
      {kind::plain, false, KEL_FLAG_COMPRESS_ELF_HEADER, 0, 0},
      {kind::elf32_le, false, 0, 0, 0},
      {kind::elf32_le, true, 0, 12, 0},
      {kind::elf32_be, true, KEL_FLAG_COMPRESS_ELF_HEADER, 12, 12},
      {kind::elf64_le, false, KEL_FLAG_COMPRESS_ELF_HEADER, 0, 24},
      {kind::elf64_be, true, 0, 24, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(kind_name(r.k));
    image_object obj(r.k, bytes(64), kel_dir_read, r.flags);
    kel_section *sec = obj.add(".debug_info", 0, 64, r.shf_compressed);
    EXPECT_EQ(kel_get_compression_header_size(obj.get(), sec), r.section_size);
    EXPECT_EQ(kel_get_compression_header_size(obj.get(), nullptr), r.object_size);
  }
}

// ---- Detection and transparent decompression, every form ----

TEST_P(each_form, detected_and_read_back) {
  // The steps below run in a fixed order on one section: probe, prepare, read, then cache. Probing
  // must leave the section unprepared, or the preparation after it would be refused.
  const kind k = GetParam();
  const bytes data = sample(5000);
  const bytes stored = stored_form(k, data, 3);
  // Something before the section, so that offsets matter.
  image_object obj(k, cat(bytes(40, 0xee), stored));
  kel_section *sec = obj.add(".debug_info", 40, stored.size(), is_elf(k), 3);

  // The odd starting value shows that the call really stores a header size, even where the right
  // answer is 0.
  int hsize = 99;
  kel_size_type usize = 0;
  ASSERT_TRUE(kel_is_section_compressed_with_header(obj.get(), sec, &hsize, &usize));
  EXPECT_EQ(hsize, elf_header_size(k));
  EXPECT_EQ(usize, data.size());
  EXPECT_TRUE(kel_is_section_compressed(obj.get(), sec));

  // Preparation exchanges the sizes: size becomes the 5000 bytes a reader will get, and the stored
  // length moves to compressed_size, where it stays available for decompression.
  ASSERT_TRUE(kel_init_section_decompress_status(obj.get(), sec));
  EXPECT_EQ(sec->compression_state, decompression_sized);
  EXPECT_EQ(sec->size, data.size());
  EXPECT_EQ(sec->compressed_size, stored.size());

  bytes got;
  ASSERT_TRUE(read_all(obj.get(), sec, &got));
  EXPECT_EQ(got, data);

  // Into a caller's buffer.
  bytes mine(data.size());
  // A non-null pointer on entry means that the caller supplies the buffer. It must be filled in
  // place and the pointer left as it was.
  uint8_t *p = mine.data();
  ASSERT_TRUE(kel_get_full_section_contents(obj.get(), sec, &p));
  EXPECT_EQ(p, mine.data());
  EXPECT_EQ(mine, data);

  // A second preparation is refused.
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_init_section_decompress_status(obj.get(), sec));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);

  // Cached contents turn the prepared section into a finished one.
  kel_cache_section_contents(sec, mine.data());
  EXPECT_EQ(sec->compression_state, compression_done);
  EXPECT_NE(sec->flags & KEL_SEC_IN_MEMORY, 0u);
  ASSERT_TRUE(read_all(obj.get(), sec, &got));
  EXPECT_EQ(got, data);
  sec->contents = nullptr;
}

// Asking to prepare a section that is simply not compressed gives the wrong-format error, unlike
// the invalid-operation error for a section in the wrong state. The refusal must leave state and
// size alone, so the section can still be read as stored.
TEST_P(each_form, uncompressed_section_reads_as_stored) {
  const kind k = GetParam();
  const bytes data = sample(300);
  image_object obj(k, data);
  kel_section *sec = obj.add(".debug_info", 0, data.size());
  EXPECT_FALSE(kel_is_section_compressed(obj.get(), sec));
  bytes got;
  ASSERT_TRUE(read_all(obj.get(), sec, &got));
  EXPECT_EQ(got, data);
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_init_section_decompress_status(obj.get(), sec));
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
  EXPECT_EQ(sec->compression_state, compression_none);
  EXPECT_EQ(sec->size, data.size());
}

INSTANTIATE_TEST_SUITE_P(forms, each_form, testing::ValuesIn(all_kinds), name_of);

// ---- Invalid ELF headers ----

TEST(elf_header, invalid_headers_are_not_compressed) {
  // The zlib data after each header is valid, so the header field named in the row is the only
  // reason for the refusal. The alignment of all ones is 0xffffffff, which still fits the 32-bit
  // header field.
  struct row {
    const char *what;
    uint64_t type;
    uint64_t addralign;
  };
  const row rows[] = {
      {"alignment not a power of two", ELFCOMPRESS_ZLIB, 6},
      {"alignment of all ones", ELFCOMPRESS_ZLIB, ~uint64_t{0} >> 32},
      {"another algorithm", 2, 1},
      {"processor-specific algorithm", ELFCOMPRESS_LOPROC, 1},
  };
  for (kind k : elf_kinds) {
    for (const row &r : rows) {
      SCOPED_TRACE(std::string(kind_name(k)) + ": " + r.what);
      const bytes data = sample(2000);
      const bytes stored = cat(elf_header(k, r.type, data.size(), r.addralign), zlib(data));
      image_object obj(k, stored);
      kel_section *sec = obj.add(".debug_info", 0, stored.size(), true, 0);
      int hsize = 0;
      kel_size_type usize = 0;
      // The probe returns true because the section is marked SHF_COMPRESSED, and reports the bad
      // header through a size of -1, with the stored size in place of an uncompressed one. Callers
      // that want a plain answer use kel_is_section_compressed, which says false here.
      EXPECT_TRUE(kel_is_section_compressed_with_header(obj.get(), sec, &hsize, &usize));
      EXPECT_EQ(hsize, -1);
      EXPECT_EQ(usize, stored.size());
      EXPECT_FALSE(kel_is_section_compressed(obj.get(), sec));
      kel_set_error(kel_error_none);
      EXPECT_FALSE(kel_init_section_decompress_status(obj.get(), sec));
      EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
      EXPECT_EQ(sec->compression_state, compression_none);
    }
  }
}

// The header's alignment is that of the uncompressed data; the section's
// own alignment (of the header and compressed bytes) may differ, as it
// does in objects compiled with clang -gz (8 against 1).
TEST(elf_header, alignment_of_the_uncompressed_data) {
  // The first member is the section's own alignment power, the second the value written in the
  // header, and the third the power expected after preparation.
  struct row {
    uint32_t section_power;
    uint64_t addralign;
    uint32_t prepared_power;
  };
  // The header's value replaces the section's power in either direction: 16 raises 0 to 4, and 1
  // lowers 3 to 0. A header value of 0 counts as no constraint and also gives power 0.
  const row rows[] = {{3, 1, 0}, {2, 4, 2}, {0, 16, 4}, {3, 0, 0}};
  for (kind k : elf_kinds) {
    for (const row &r : rows) {
      SCOPED_TRACE(std::string(kind_name(k)) + " " + std::to_string(r.addralign));
      const bytes data = sample(900);
      const bytes stored = cat(elf_header(k, ELFCOMPRESS_ZLIB, data.size(), r.addralign), zlib(data));
      image_object obj(k, stored);
      kel_section *sec = obj.add(".debug_info", 0, stored.size(), true, r.section_power);
      EXPECT_TRUE(kel_is_section_compressed(obj.get(), sec));
      ASSERT_TRUE(kel_init_section_decompress_status(obj.get(), sec));
      EXPECT_EQ(sec->alignment_power, r.prepared_power);
      bytes got;
      ASSERT_TRUE(read_all(obj.get(), sec, &got));
      EXPECT_EQ(got, data);
    }
  }
}

// A section marked SHF_COMPRESSED whose header is not valid, asked to be
// compressed: an error, not the end of the process.
TEST(elf_header, invalid_header_refused_when_compressing) {
  for (kind k : elf_kinds) {
    SCOPED_TRACE(kind_name(k));
    const bytes data = sample(3000);
    const bytes stored = cat(elf_header(k, 2, data.size(), 1), zlib(data));
    image_object obj(k, stored, kel_dir_read, KEL_FLAG_COMPRESS);
    kel_section *sec = obj.add(".debug_info", 0, stored.size(), true, 0);
    kel_set_error(kel_error_none);
    // The section is already marked as compressed, so its old header has to be understood before
    // it can be given a new form. On failure the section must look untouched: no contents, the old
    // size and no compression state.
    EXPECT_FALSE(kel_init_section_compress_status(obj.get(), sec));
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    EXPECT_EQ(sec->compression_state, compression_none);
    EXPECT_EQ(sec->contents, nullptr);
    EXPECT_EQ(sec->size, stored.size());
  }
}

TEST(detection, debug_str_that_begins_with_zlib) {
  // The text is 14 bytes long, enough for a 12-byte "ZLIB" header. Its fifth byte is the letter r,
  // where a real header holds the top byte of a big-endian 64-bit size.
  const bytes strings = {'Z', 'L', 'I', 'B', 'r', 'a', 'r', 'y', 0, 'x', 0, 'y', 0, 0};
  image_object obj(kind::plain, strings);
  kel_section *str = obj.add(".debug_str", 0, strings.size());
  EXPECT_FALSE(kel_is_section_compressed(obj.get(), str));
  // The same bytes under another name look like a "ZLIB" header.
  kel_section *other = obj.add(".debug_line", 0, strings.size());
  // It starts at 1 so that the 0 reported for the "ZLIB" form is seen to be stored by the call.
  int hsize = 1;
  kel_size_type usize = 0;
  EXPECT_TRUE(kel_is_section_compressed_with_header(obj.get(), other, &hsize, &usize));
  EXPECT_EQ(hsize, 0);

  // A real compressed ".debug_str" (its fifth byte is the size's top byte).
  const bytes data = sample(400);
  // The size 400 is 0x190, so the fifth byte of this header is 0 and cannot be taken for text.
  const bytes stored = stored_form(kind::plain, data);
  image_object z(kind::plain, stored);
  kel_section *zs = z.add(".debug_str", 0, stored.size());
  EXPECT_TRUE(kel_is_section_compressed(z.get(), zs));
}

// Seven bytes are fewer than any of the headers, even though they begin with the right letters.
// Preparation reports an invalid operation here, not the wrong format it gives for a complete
// header that is unacceptable.
TEST(detection, sections_shorter_than_a_header) {
  for (kind k : all_kinds) {
    SCOPED_TRACE(kind_name(k));
    const bytes b = {'Z', 'L', 'I', 'B', 0, 0, 0};
    image_object obj(k, b);
    kel_section *sec = obj.add(".debug_info", 0, b.size(), is_elf(k));
    EXPECT_FALSE(kel_is_section_compressed(obj.get(), sec));
    kel_set_error(kel_error_none);
    EXPECT_FALSE(kel_init_section_decompress_status(obj.get(), sec));
    EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  }
}

TEST(decompress_status, refused_in_the_wrong_state) {
  const bytes stored = stored_form(kind::plain, sample(100));
  uint8_t dummy[4];
  struct row {
    const char *what;
    // Each function upsets one field of a section that could otherwise be prepared, so each
    // precondition is tested by itself on a fresh object.
    void (*spoil)(kel_section *, uint8_t *);
  };
  const row rows[] = {
      {"has contents", [](kel_section *s, uint8_t *d) { s->contents = d; }},
      {"has a raw size", [](kel_section *s, uint8_t *) { s->raw_size = 7; }},
      {"already done", [](kel_section *s, uint8_t *) { s->compression_state = compression_done; }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    image_object obj(kind::plain, stored);
    kel_section *sec = obj.add(".zdebug_info", 0, stored.size());
    r.spoil(sec, dummy);
    kel_set_error(kel_error_none);
    EXPECT_FALSE(kel_init_section_decompress_status(obj.get(), sec));
    EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
    // In the first row this points to the local array, which the section does not own, so it is
    // cleared before the section goes away.
    sec->contents = nullptr;
  }
}

// ---- Concatenated, truncated and corrupt streams ----

TEST(streams, concatenated_streams_decompress_to_their_concatenation) {
  const bytes a = sample(3000, 1), b = noise(500), c = sample(7000, 4);
  const bytes all = cat(cat(a, b), c);
  // Three complete zlib streams stand end to end behind one header that announces the total of
  // 3000 + 500 + 7000 = 10500 bytes. The decoder has to start afresh at the end of each stream
  // until the output is full.
  const bytes zdata = cat(cat(zlib(a), zlib(b, 1)), zlib(c, 9));
  for (kind k : all_kinds) {
    SCOPED_TRACE(kind_name(k));
    const bytes header = is_elf(k) ? elf_header(k, ELFCOMPRESS_ZLIB, all.size(), 1)
                                   : zlib_header(all.size());
    const bytes stored = cat(header, zdata);
    image_object obj(k, stored);
    kel_section *sec = obj.add(".debug_info", 0, stored.size(), is_elf(k));
    ASSERT_TRUE(kel_init_section_decompress_status(obj.get(), sec));
    bytes got;
    ASSERT_TRUE(read_all(obj.get(), sec, &got));
    EXPECT_EQ(got, all);
  }
}

TEST(streams, size_that_disagrees_with_the_streams) {
  const bytes a = sample(3000, 1), b = sample(2000, 2);
  const bytes zdata = cat(zlib(a), zlib(b));
  // The streams produce 3000 + 2000 = 5000 bytes, so the claims are 5001, 4999 and 3010.
  const uint64_t sizes[] = {a.size() + b.size() + 1,  // more than produced
                            a.size() + b.size() - 1,  // output full too soon
                            a.size() + 10};           // ends in the second
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const bytes stored = cat(zlib_header(size), zdata);
    image_object obj(kind::plain, stored);
    kel_section *sec = obj.add(".zdebug_info", 0, stored.size());
    // Preparation looks only at the header and at whether the size is plausible, so it accepts all
    // three claims. The disagreement comes out when the data is read.
    ASSERT_TRUE(kel_init_section_decompress_status(obj.get(), sec));
    kel_set_error(kel_error_none);
    bytes got;
    EXPECT_FALSE(read_all(obj.get(), sec, &got));
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    // The section keeps its state and can be asked again.
    EXPECT_EQ(sec->compression_state, decompression_sized);
    EXPECT_EQ(sec->size, size);
  }
}

TEST(streams, truncated_and_corrupt_data_fail_cleanly) {
  const bytes data = cat(sample(6000), noise(2000));
  const bytes z = zlib(data);
  struct row {
    std::string what;
    bytes zdata;
  };
  std::vector<row> rows;
  // The cuts reach from an empty stream to one that lacks a single byte. Removing the last 4 bytes
  // takes away just the zlib checksum, so a decoder that stopped once the output was full would
  // miss it.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, z.size() / 2, z.size() - 4, z.size() - 1})
    rows.push_back({"cut to " + std::to_string(cut), bytes(z.begin(), z.begin() + cut)});
  // Offsets 0 and 1 lie in the two-byte zlib header, and the last one lies in the closing
  // checksum. The XOR with a non-zero value guarantees that the byte really changes.
  for (size_t at : {size_t{0}, size_t{1}, z.size() / 3, z.size() - 2}) {
    bytes bad = z;
    bad[at] ^= 0x5a;
    rows.push_back({"flipped at " + std::to_string(at), bad});
  }
  rows.push_back({"garbage", noise(z.size(), 3)});
  rows.push_back({"zeros", bytes(z.size(), 0)});

  for (const row &r : rows) {
    for (kind k : {kind::plain, kind::elf64_le}) {
      SCOPED_TRACE(r.what + " " + kind_name(k));
      const bytes header = is_elf(k) ? elf_header(k, ELFCOMPRESS_ZLIB, data.size(), 1)
                                     : zlib_header(data.size());
      const bytes stored = cat(header, r.zdata);
      image_object obj(k, stored);
      kel_section *sec = obj.add(".debug_info", 0, stored.size(), is_elf(k));
      if (!kel_init_section_decompress_status(obj.get(), sec)) {
        // Only the bound may refuse it (a very short stream).
        EXPECT_EQ(kel_get_error(), kel_error_bad_value);
        // There is nothing to read from a section that was never prepared.
        continue;
      }
      kel_set_error(kel_error_none);
      bytes got;
      EXPECT_FALSE(read_all(obj.get(), sec, &got));
      EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    }
  }
}

TEST(streams, decompress_contents_directly) {
  const bytes a = sample(1000), b = sample(10);
  const bytes z = cat(zlib(a), zlib(b));
  bytes out(a.size() + b.size());
  EXPECT_TRUE(decompress_contents(z.data(), z.size(), out.data(), out.size()));
  EXPECT_EQ(out, cat(a, b));
  // Dropping the last byte damages only the checksum of the second stream, yet the whole call must
  // fail.
  EXPECT_FALSE(decompress_contents(z.data(), z.size() - 1, out.data(), out.size()));
  EXPECT_FALSE(decompress_contents(z.data(), 0, out.data(), out.size()));
}

// ---- The decompression bound ----

TEST(bound, four_gib_from_a_hundred_bytes_is_refused) {
  // This is 2^32, one more than a 32-bit size field can hold.
  const uint64_t claim = uint64_t{4} << 30;
  for (kind k : all_kinds) {
    SCOPED_TRACE(kind_name(k));
    // 32-bit ELF cannot say 4 GiB: it says the most it can.
    const uint64_t size = is_elf(k) && !is_64(k) ? 0xffffffffu : claim;
    bytes header = is_elf(k) ? elf_header(k, ELFCOMPRESS_ZLIB, size, 1) : zlib_header(size);
    // The noise brings each section to exactly 100 bytes whatever its header: 88 bytes of it after
    // a 12-byte header and 76 after a 24-byte one.
    bytes stored = cat(header, noise(100 - header.size()));
    ASSERT_EQ(stored.size(), 100u);
    image_object obj(k, stored);
    kel_section *sec = obj.add(".debug_info", 0, stored.size(), is_elf(k));
    // The header itself is well formed, so detection still says yes. Only preparation weighs the
    // claimed size against the stored bytes, and it must leave state and size as they were.
    EXPECT_TRUE(kel_is_section_compressed(obj.get(), sec));
    kel_set_error(kel_error_none);
    EXPECT_FALSE(kel_init_section_decompress_status(obj.get(), sec));
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    EXPECT_EQ(sec->compression_state, compression_none);
    EXPECT_EQ(sec->size, 100u);

    // A section put into the prepared state by other means is refused when
    // read, before anything is allocated for it.
    sec->compressed_size = 100;
    // The fields are set by hand to imitate a prepared section, which shows that reading applies
    // the bound again and does not rely on preparation having done so.
    sec->size = claim;
    sec->compression_state = decompression_sized;
    kel_set_error(kel_error_none);
    bytes got;
    EXPECT_FALSE(read_all(obj.get(), sec, &got));
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  }
}

// The bound is 1032 times the compressed size plus KEL_DECOMPRESS_SLACK, and it is inclusive: the
// exact limit passes and one byte more fails, both for 0 and for 88 compressed bytes.
TEST(bound, limits) {
  EXPECT_TRUE(kel_decompressed_size_plausible(KEL_DECOMPRESS_SLACK, 0));
  EXPECT_FALSE(kel_decompressed_size_plausible(KEL_DECOMPRESS_SLACK + 1, 0));
  EXPECT_TRUE(kel_decompressed_size_plausible(1032u * 88 + KEL_DECOMPRESS_SLACK, 88));
  EXPECT_FALSE(kel_decompressed_size_plausible(1032u * 88 + KEL_DECOMPRESS_SLACK + 1, 88));
  // Multiplying UINT64_MAX / 2 by 1032 overflows. The bound must then count as unlimited, since a
  // wrapped product could refuse a plausible size.
  EXPECT_TRUE(kel_decompressed_size_plausible(UINT64_MAX, UINT64_MAX / 2));
  // The densest stream zlib makes stays inside the bound.
  const bytes zeros(8u << 20, 0);
  const bytes z = zlib(zeros, 9);
  EXPECT_TRUE(kel_decompressed_size_plausible(zeros.size(), z.size()));
  // The ratio is checked as well, so that the line above really tests a dense stream and not one
  // that any loose bound would admit.
  EXPECT_GT(zeros.size() / z.size(), 500u);
}

// ---- Reading in the other states ----

TEST(full_contents, empty_and_finished_sections) {
  image_object obj(kind::plain, bytes(16, 1));
  kel_section *empty = obj.add(".debug_info", 0, 0);
  // The pointer starts as a non-null value, so the null seen afterwards must come from the call.
  // It is never read through, because the section is empty.
  uint8_t *buf = reinterpret_cast<uint8_t *>(&obj);
  EXPECT_TRUE(kel_get_full_section_contents(obj.get(), empty, &buf));
  EXPECT_EQ(buf, nullptr);

  kel_section *done = obj.add(".debug_line", 0, 4);
  done->compression_state = compression_done;
  kel_set_error(kel_error_none);
  bytes got;
  // The finished state promises contents in memory. Without them the read has to fail and not fall
  // back to the file.
  EXPECT_FALSE(read_all(obj.get(), done, &got));
  uint8_t held[4] = {9, 8, 7, 6};
  done->contents = held;
  ASSERT_TRUE(read_all(obj.get(), done, &got));
  EXPECT_EQ(got, bytes(held, held + 4));
  // The caller's buffer is the section's own contents here, so source and destination are the
  // same. The call must succeed and leave the pointer alone.
  uint8_t *self = held;
  EXPECT_TRUE(kel_get_full_section_contents(obj.get(), done, &self));
  EXPECT_EQ(self, held);
  done->contents = nullptr;
}

TEST(full_contents, section_larger_than_its_file) {
  image_object obj(kind::plain, bytes(64, 1));
  // The section claims 2^40 bytes in a file of 64, which must be reported as a truncated file.
  kel_section *sec = obj.add(".debug_info", 0, uint64_t{1} << 40);
  kel_set_error(kel_error_none);
  bytes got;
  EXPECT_FALSE(read_all(obj.get(), sec, &got));
  EXPECT_EQ(kel_get_error(), kel_error_file_truncated);
}

// ---- Compression in memory ----

struct compress_case {
  kind k;
  uint32_t flags;  // besides KEL_FLAG_COMPRESS
  // The value 12 stands for both the "ZLIB" header and the 32-bit ELF one, so the test first
  // decides which form is meant and uses this number only to tell the two ELF layouts apart.
  int header;      // the header written
};

// GoogleTest finds this function by argument lookup and uses it to show the parameter in its
// messages.
void PrintTo(const compress_case &c, std::ostream *os) { *os << kind_name(c.k); }

class compress_form : public testing::TestWithParam<compress_case> {};

TEST_P(compress_form, round_trip) {
  const compress_case c = GetParam();
  const bytes data = sample(6000);
  image_object in(c.k, data, kel_dir_read, KEL_FLAG_COMPRESS | c.flags);
  // The alignment power of 2 is what makes the ELF headers checked below carry an alignment of 4.
  kel_section *sec = in.add(".debug_info", 0, data.size(), false, 2);
  ASSERT_TRUE(kel_init_section_compress_status(in.get(), sec));
  ASSERT_EQ(sec->compression_state, compression_done);
  ASSERT_NE(sec->contents, nullptr);
  ASSERT_LT(sec->size, data.size());
  const bytes packed(sec->contents, sec->contents + sec->size);
  // The flag asks for an ELF header, but a plain object has none, so the first case still expects
  // the "ZLIB" form.
  const bool elf_form = is_elf(c.k) && (c.flags & KEL_FLAG_COMPRESS_ELF_HEADER) != 0;
  if (is_elf(c.k))
    EXPECT_EQ(kel_elf_section_data_of(sec)->this_hdr.sh_flags & SHF_COMPRESSED,
              elf_form ? uint64_t{SHF_COMPRESSED} : 0u);

  // The header says what it must.
  const bool big = is_big(c.k);
  if (!elf_form) {
    // The expected value borrows everything after byte 12 from the result itself, so this compares
    // just the header.
    EXPECT_EQ(packed, cat(zlib_header(data.size()), bytes(packed.begin() + 12, packed.end())));
  } else {
    EXPECT_EQ(get(packed.data(), 4, big), ELFCOMPRESS_ZLIB);
    // The 64-bit header has a 4-byte type, a reserved word that must be zero, then size and
    // alignment of 8 bytes each. The 32-bit one is three 4-byte fields with no reserved word. Both
    // follow the byte order of the object.
    if (c.header == 24) {
      EXPECT_EQ(get(packed.data() + 4, 4, big), 0u);
      EXPECT_EQ(get(packed.data() + 8, 8, big), data.size());
      EXPECT_EQ(get(packed.data() + 16, 8, big), 4u);
    } else {
      EXPECT_EQ(get(packed.data() + 4, 4, big), data.size());
      EXPECT_EQ(get(packed.data() + 8, 4, big), 4u);
    }
  }

  // Read back through a fresh object holding the compressed bytes.
  image_object out(c.k, packed);
  // Only the ELF form is marked SHF_COMPRESSED; the other one has to be recognised by its "ZLIB"
  // letters.
  kel_section *back = out.add(".debug_info", 0, packed.size(), elf_form, 2);
  ASSERT_TRUE(kel_init_section_decompress_status(out.get(), back));
  bytes got;
  ASSERT_TRUE(read_all(out.get(), back, &got));
  EXPECT_EQ(got, data);
}

INSTANTIATE_TEST_SUITE_P(
    forms, compress_form,
    testing::Values(compress_case{kind::plain, KEL_FLAG_COMPRESS_ELF_HEADER, 12},
                    compress_case{kind::elf64_le, 0, 12},
                    compress_case{kind::elf32_be, 0, 12},
                    compress_case{kind::elf32_le, KEL_FLAG_COMPRESS_ELF_HEADER, 12},
                    compress_case{kind::elf32_be, KEL_FLAG_COMPRESS_ELF_HEADER, 12},
                    compress_case{kind::elf64_le, KEL_FLAG_COMPRESS_ELF_HEADER, 24},
                    compress_case{kind::elf64_be, KEL_FLAG_COMPRESS_ELF_HEADER, 24}),
    [](const testing::TestParamInfo<compress_case> &info) {
      // The kinds elf64_le and elf32_be occur twice in the list, so the suffix is needed to keep
      // the test names unique.
      return std::string(kind_name(info.param.k)) +
             ((info.param.flags & KEL_FLAG_COMPRESS_ELF_HEADER) ? "_elf_header" : "_zlib");
    });

TEST(compress, small_or_incompressible_contents_stay_as_they_are) {
  // Ten bytes cannot shrink once a header is added, and noise does not compress. Both calls
  // succeed with the state left at none, so callers must look at the state and not at the result
  // to learn whether compression took place.
  for (const bytes &data : {sample(10), noise(3000)}) {
    image_object in(kind::elf64_le, data, kel_dir_read,
                    KEL_FLAG_COMPRESS | KEL_FLAG_COMPRESS_ELF_HEADER);
    kel_section *sec = in.add(".debug_info", 0, data.size());
    ASSERT_TRUE(kel_init_section_compress_status(in.get(), sec));
    EXPECT_EQ(sec->compression_state, compression_none);
    EXPECT_EQ(sec->size, data.size());
    ASSERT_NE(sec->contents, nullptr);
    EXPECT_EQ(bytes(sec->contents, sec->contents + sec->size), data);
    free(sec->contents);  // the section holds the heap buffer it was read into
    sec->contents = nullptr;
  }
}

// Contents already compressed in one form, asked for in the other.
TEST(compress, converts_between_header_forms) {
  const bytes data = sample(8000);
  struct row {
    kind k;
    bool from_elf;  // stored with the ELF header (else "ZLIB")
    uint32_t flags;
  };
  const row rows[] = {
      {kind::elf64_le, false, KEL_FLAG_COMPRESS_ELF_HEADER},
      {kind::elf32_be, false, KEL_FLAG_COMPRESS_ELF_HEADER},
      {kind::elf64_be, true, 0},
      {kind::elf32_le, true, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(kind_name(r.k));
    // The header form follows from the kind passed, so the plain kind is used to put a "ZLIB"
    // header into an ELF object.
    const bytes stored = r.from_elf ? stored_form(r.k, data) : stored_form(kind::plain, data);
    image_object in(r.k, stored, kel_dir_read, KEL_FLAG_COMPRESS | r.flags);
    kel_section *sec = in.add(".debug_info", 0, stored.size(), r.from_elf);
    ASSERT_TRUE(kel_init_section_compress_status(in.get(), sec));
    ASSERT_EQ(sec->compression_state, compression_done);
    // The size changes by the difference of the headers alone: 12 to 24 adds 12 bytes for
    // elf64_le, 24 to 12 removes 12 for elf64_be, and the 32-bit rows keep their size because both
    // headers take 12.
    const int old_h = r.from_elf ? elf_header_size(r.k) : 12;
    const int new_h = r.from_elf ? 12 : elf_header_size(r.k);
    EXPECT_EQ(sec->size, stored.size() - old_h + new_h);
    // The zlib data moved unchanged.
    EXPECT_EQ(bytes(sec->contents + new_h, sec->contents + sec->size),
              bytes(stored.begin() + old_h, stored.end()));
    EXPECT_EQ(kel_elf_section_data_of(sec)->this_hdr.sh_flags & SHF_COMPRESSED,
              r.from_elf ? 0u : uint64_t{SHF_COMPRESSED});

    image_object out(r.k, bytes(sec->contents, sec->contents + sec->size));
    // The form has been switched, so the mark given to the new section is the opposite of the one
    // it had at first.
    kel_section *back = out.add(".debug_info", 0, sec->size, !r.from_elf);
    ASSERT_TRUE(kel_init_section_decompress_status(out.get(), back));
    bytes got;
    ASSERT_TRUE(read_all(out.get(), back, &got));
    EXPECT_EQ(got, data);
  }
}

// When the new header would make the section larger than its data, the
// contents are decompressed instead.
TEST(compress, conversion_that_would_grow_decompresses) {
  const bytes data = noise(20);
  const bytes stored = stored_form(kind::plain, data);
  // This confirms the premise of the test: with the 24-byte header in place of the 12-byte one,
  // the section would exceed its 20 bytes of data.
  ASSERT_GT(stored.size() - 12 + 24, data.size());
  image_object in(kind::elf64_le, stored, kel_dir_read,
                  KEL_FLAG_COMPRESS | KEL_FLAG_COMPRESS_ELF_HEADER);
  kel_section *sec = in.add(".zdebug_info", 0, stored.size());
  ASSERT_TRUE(kel_init_section_compress_status(in.get(), sec));
  // The finished state here means that the contents are ready in memory, not that they are
  // compressed: they are the 20 original bytes.
  EXPECT_EQ(sec->compression_state, compression_done);
  EXPECT_EQ(sec->size, data.size());
  EXPECT_EQ(bytes(sec->contents, sec->contents + sec->size), data);
}

TEST(compress, corrupt_data_to_be_decompressed_fails) {
  bytes stored = stored_form(kind::plain, noise(20));
  // Byte 14 is the first one after the 12-byte "ZLIB" header and the 2-byte zlib header, so both
  // headers stay valid and the failure comes from decompressing.
  stored[14] ^= 0xff;
  image_object in(kind::elf64_le, stored, kel_dir_read,
                  KEL_FLAG_COMPRESS | KEL_FLAG_COMPRESS_ELF_HEADER);
  kel_section *sec = in.add(".zdebug_info", 0, stored.size());
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_init_section_compress_status(in.get(), sec));
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  EXPECT_EQ(sec->compression_state, compression_none);
  EXPECT_EQ(sec->contents, nullptr);
}

TEST(compress, direction_and_state_checks) {
  const bytes data = sample(2000);
  {
    image_object w(kind::elf64_le, data, kel_dir_write, KEL_FLAG_COMPRESS);
    kel_section *sec = w.add(".debug_info", 0, data.size());
    kel_set_error(kel_error_none);
    // Preparing for compression reads the section from its file, so an object open for writing is
    // refused. Such an object hands its bytes to kel_compress_section, as below.
    EXPECT_FALSE(kel_init_section_compress_status(w.get(), sec));
    EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);

    // The buffer must come from malloc because a successful call takes it over, and for that
    // reason the test does not free it.
    uint8_t *buf = static_cast<uint8_t *>(malloc(data.size()));
    memcpy(buf, data.data(), data.size());
    EXPECT_FALSE(kel_compress_section(w.get(), sec, nullptr));
    ASSERT_TRUE(kel_compress_section(w.get(), sec, buf));  // takes BUF
    EXPECT_EQ(sec->compression_state, compression_done);
    EXPECT_EQ(memcmp(sec->contents, "ZLIB", 4), 0);
    kel_set_error(kel_error_none);
    // A stack array will do here only because the call must refuse a section that is already
    // compressed, and so does not take ownership.
    uint8_t other[1];
    EXPECT_FALSE(kel_compress_section(w.get(), sec, other));
    EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  }
  {
    // The roles are reversed: an object open for reading is refused by kel_compress_section, and
    // an empty section is refused by the preparing call.
    image_object r(kind::plain, data, kel_dir_read, KEL_FLAG_COMPRESS);
    kel_section *sec = r.add(".debug_info", 0, data.size());
    uint8_t buf[1];
    kel_set_error(kel_error_none);
    EXPECT_FALSE(kel_compress_section(r.get(), sec, buf));
    EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
    kel_section *empty = r.add(".debug_line", 0, 0);
    EXPECT_FALSE(kel_init_section_compress_status(r.get(), empty));
  }
}

// ---- Class conversion on copy ----

struct convert_result {
  bool ok;
  // After a failure this holds whatever the buffer contains then, so the tests can check that the
  // input was left intact.
  bytes contents;
};

// Runs a single conversion on a section of one object for output to another, and checks on success
// that kel_convert_section_size had announced the resulting size.
convert_result convert(kind from, kind to, const bytes &contents,
                       uint32_t in_flags = 0, bool shf = true) {
  image_object in(from, contents, kel_dir_read, in_flags);
  image_object out(to, {}, kel_dir_write);
  kel_section *sec = in.add(".debug_info", 0, contents.size(), shf);
  // The converter receives the address of this pointer and may put another block in its place, so
  // the buffer lives on the heap, and the free below releases whichever block is current.
  uint8_t *buf = static_cast<uint8_t *>(malloc(contents.size()));
  memcpy(buf, contents.data(), contents.size());
  kel_size_type size = contents.size();
  // The prediction is taken before converting, because the conversion overwrites size.
  const kel_size_type predicted = kel_convert_section_size(in.get(), sec, out.get(), size);
  convert_result r;
  r.ok = kel_convert_section_contents(in.get(), sec, out.get(), &buf, &size);
  if (r.ok) EXPECT_EQ(size, predicted);
  r.contents.assign(buf, buf + size);
  free(buf);
  return r;
}

TEST(convert, between_classes_and_byte_orders) {
  const bytes zdata = zlib(sample(40000));
  struct row {
    kind from, to;
  };
  const row rows[] = {{kind::elf64_le, kind::elf32_le}, {kind::elf32_le, kind::elf64_le},
                      {kind::elf64_be, kind::elf32_le}, {kind::elf32_le, kind::elf64_be},
                      {kind::elf32_be, kind::elf64_be}};
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(kind_name(r.from)) + " to " + kind_name(r.to));
    const bytes in = cat(elf_header(r.from, ELFCOMPRESS_ZLIB, 40000, 8), zdata);
    const convert_result c = convert(r.from, r.to, in);
    ASSERT_TRUE(c.ok);
    // Only the header may differ: it is rewritten in the class and byte order of the output with
    // the same size and alignment, while the zlib bytes stay as they were.
    EXPECT_EQ(c.contents, cat(elf_header(r.to, ELFCOMPRESS_ZLIB, 40000, 8), zdata));
  }

  // The sizes of the 1000-byte sections.
  image_object i64(kind::elf64_le, bytes(1000)), i32(kind::elf32_le, bytes(1000));
  kel_section *s64 = i64.add(".debug_info", 0, 1000, true);
  kel_section *s32 = i32.add(".debug_info", 0, 1000, true);
  // The headers are 24 and 12 bytes, so 1000 becomes 1000 - 24 + 12 = 988 one way and 1000 - 12 +
  // 24 = 1012 the other. These sections hold only zeros, so the size is computed without checking
  // the header.
  EXPECT_EQ(kel_convert_section_size(i64.get(), s64, i32.get(), 1000), 988u);
  EXPECT_EQ(kel_convert_section_size(i32.get(), s32, i64.get(), 1000), 1012u);
}

TEST(convert, left_alone_when_nothing_changes_class) {
  const bytes in = cat(elf_header(kind::elf64_le, ELFCOMPRESS_ZLIB, 1000, 1), zlib(sample(1000)));
  struct row {
    const char *what;
    kind from, to;
    uint32_t flags;
    bool shf;
  };
  // Each row takes away one condition for a conversion. The call must then succeed with the
  // contents as they are, and the predicted size must equal the input size, which the helper
  // checks.
  const row rows[] = {
      {"same class", kind::elf64_le, kind::elf64_be, 0, true},
      {"input decompressed", kind::elf64_le, kind::elf32_le, KEL_FLAG_DECOMPRESS, true},
      {"no SHF_COMPRESSED", kind::elf64_le, kind::elf32_le, 0, false},
      {"non-ELF output", kind::elf64_le, kind::plain, 0, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const convert_result c = convert(r.from, r.to, in, r.flags, r.shf);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.contents, in);
  }
}

TEST(convert, invalid_headers_are_refused_not_relabelled) {
  const bytes zdata = zlib(sample(1000));
  struct row {
    const char *what;
    kind from, to;
    bytes contents;
  };
  // Converting these would lose information. Cut to 32 bits, both 5 * 2^32 and 2^40 would become
  // 0, and another algorithm must not come out labelled as zlib. The last two rows are 20 bytes
  // against a header of 24 and 11 against 12.
  const row rows[] = {
      {"another algorithm, 64 to 32", kind::elf64_le, kind::elf32_le,
       cat(elf_header(kind::elf64_le, 2, 1000, 1), zdata)},
      {"another algorithm, 32 to 64", kind::elf32_le, kind::elf64_le,
       cat(elf_header(kind::elf32_le, ELFCOMPRESS_LOOS, 1000, 1), zdata)},
      {"size too large for 32 bits", kind::elf64_le, kind::elf32_le,
       cat(elf_header(kind::elf64_le, ELFCOMPRESS_ZLIB, uint64_t{5} << 32, 1), zdata)},
      {"alignment too large for 32 bits", kind::elf64_be, kind::elf32_be,
       cat(elf_header(kind::elf64_be, ELFCOMPRESS_ZLIB, 1000, uint64_t{1} << 40), zdata)},
      {"shorter than its header, 64", kind::elf64_le, kind::elf32_le, bytes(20, 1)},
      {"shorter than its header, 32", kind::elf32_le, kind::elf64_le, bytes(11, 1)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    kel_set_error(kel_error_none);
    const convert_result c = convert(r.from, r.to, r.contents);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    // A refused conversion must leave the caller's buffer and size untouched.
    EXPECT_EQ(c.contents, r.contents);
  }
}

}  // namespace
