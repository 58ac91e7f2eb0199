// Compressed debugging sections made by the toolchain: objects compiled
// with clang -gz=zlib (ELF compression headers) and turned into ".zdebug"
// sections (the "ZLIB" form) by llvm-objcopy are read back and compared
// with what llvm-objcopy --decompress-debug-sections gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "kel.h"
#include "kel/compress.h"
#include "tests/common/scratch-dir.h"

namespace {

using bytes = std::vector<uint8_t>;

using kel_test::scratch_dir;

// True only for exit status 0, so a tool that is not installed counts as a failure just like one
// that reports an error. The command goes through the shell, which is why callers put paths in
// single quotes.
bool run(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool read_file(const std::string &path, bytes *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Stream buffer iterators copy the raw bytes without skipping whitespace. An empty file gives an
  // empty vector and still counts as read.
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A translation unit with enough debugging information for every debug
// section to be worth compressing.
constexpr const char kSource[] = R"(
struct point { int x, y; const char *label; };
struct shape { struct point corners[8]; int count; double area; };
static const char *const names[] = {"alpha", "beta", "gamma", "delta",
                                    "epsilon", "zeta", "eta", "theta"};
double shape_area(const struct shape *s) {
  double a = 0;
  for (int i = 0; i < s->count; ++i) {
    const struct point *p = &s->corners[i];
    const struct point *q = &s->corners[(i + 1) % s->count];
    a += (double)p->x * q->y - (double)q->x * p->y;
  }
  return a / 2;
}
const char *shape_name(int i) { return names[i & 7]; }
int shape_count(const struct shape *s) { return s->count; }
)";

// The ".debug" name of a section of either form.
std::string plain_name(const std::string &name) {
  // Dropping two characters removes the dot and the z: ".zdebug_info" becomes "." + "debug_info".
  // Both forms then share one key in the reference map.
  if (name.rfind(".zdebug", 0) == 0) return "." + name.substr(2);
  return name;
}

// Every debug section of the decompressed reference object.
std::map<std::string, bytes> reference_sections(const scratch_dir &dir,
                                                const std::string &object) {
  // An early failure returns the map empty, which check_read_back turns into a test failure. The
  // library supplies only the section names and indices here; the contents come from llvm-objcopy,
  // so the library is not compared with itself.
  std::map<std::string, bytes> sections;
  const std::string plain = dir.file("reference.o");
  if (!run("llvm-objcopy --decompress-debug-sections '" + object + "' '" + plain + "'"))
    return sections;
  kel *obj = kel_openr(plain.c_str(), nullptr);
  if (obj == nullptr) return sections;
  if (kel_check_format(obj, kel_format_object)) {
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
      const std::string name = s->name;
      if (name.rfind(".debug_", 0) != 0) continue;
      // The index keeps the dump files apart without putting section names into file names.
      const std::string out = dir.file("dump" + std::to_string(s->index));
      bytes b;
      // Given no output name, llvm-objcopy would rewrite its input, so the copy goes to a
      // throwaway scratch.o. A section whose dump fails is left out of the map.
      if (run("llvm-objcopy --dump-section '" + name + "=" + out + "' '" + plain +
              "' '" + dir.file("scratch.o") + "'") &&
          read_file(out, &b))
        sections[name] = b;
    }
  }
  kel_close(obj);
  return sections;
}

// One way of making a compressed object. Each command gets both the C source and the plain object
// and uses the one it needs; the lambdas capture nothing, so they convert to the function pointer.
struct producer {
  const char *name;
  // Makes OUT from the plain object PLAIN.
  std::string (*command)(const std::string &source, const std::string &plain,
                         const std::string &out);
  bool elf_header;  // sections carry the ELF compression header
};

const producer producers[] = {
    {"clang_gz_zlib",
     [](const std::string &source, const std::string &, const std::string &out) {
       return "clang -c -g -O1 -gz=zlib '" + source + "' -o '" + out + "'";
     },
     true},
    {"objcopy_zlib_gnu",
     [](const std::string &, const std::string &plain, const std::string &out) {
       return "llvm-objcopy --compress-debug-sections=zlib-gnu '" + plain + "' '" + out + "'";
     },
     false},
};

// GoogleTest finds this by argument-dependent lookup and shows the name in messages instead of the
// raw bytes of the struct.
void PrintTo(const producer &p, std::ostream *os) { *os << p.name; }

class toolchain : public testing::TestWithParam<producer> {};

// Does the library recognise a clang-made x86-64 object at all?
bool elf_recognised(const std::string &object) {
  kel *obj = kel_openr(object.c_str(), nullptr);
  if (obj == nullptr) return false;
  const bool ok = kel_check_format(obj, kel_format_object);
  kel_close(obj);
  return ok;
}

// Builds the producer's object and reads every debug section of it back,
// preparing the compressed ones here or (BY_READER) leaving that to the
// reader of an object opened with KEL_FLAG_DECOMPRESS.
void check_read_back(const producer &p, bool by_reader) {
  // ASSERT and GTEST_SKIP return from this function only, so a test must do nothing after calling
  // it.
  scratch_dir dir;
  ASSERT_TRUE(dir.ok());
  const std::string source = dir.file("unit.c");
  {
    // The inner block closes the stream, so the source is fully written before clang reads it.
    std::ofstream out(source);
    out << kSource;
  }
  const std::string plain = dir.file("plain.o");
  // Without a working clang the test is skipped. Once this compile has succeeded, a failure of the
  // producer's own command below is a real failure.
  if (!run("clang -c -g -O1 '" + source + "' -o '" + plain + "'"))
    GTEST_SKIP() << "clang cannot compile here";
  if (!elf_recognised(plain))
    GTEST_SKIP() << "no ELF target vector recognises an x86-64 object yet";

  const std::string object = dir.file(std::string(p.name) + ".o");
  ASSERT_TRUE(run(p.command(source, plain, object))) << p.command(source, plain, object);
  const std::map<std::string, bytes> reference = reference_sections(dir, object);
  ASSERT_FALSE(reference.empty());

  kel *obj = kel_openr(object.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  // The flag has to be set before kel_check_format, which is the step that reads the sections in.
  if (by_reader) obj->flags |= KEL_FLAG_DECOMPRESS;
  ASSERT_TRUE(kel_check_format(obj, kel_format_object));
  int compressed = 0;
  std::map<std::string, bool> seen;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    const std::string name = plain_name(s->name);
    // Passes over sections such as code and symbols, which have no entry in the reference.
    if (reference.count(name) == 0) continue;
    SCOPED_TRACE(s->name);
    seen[name] = true;
    if (!by_reader) {
      // Neither expected value is -2, so a call that returns true without setting hsize fails the
      // check below.
      int hsize = -2;
      kel_size_type usize = 0;
      if (kel_is_section_compressed_with_header(obj, s, &hsize, &usize)) {
        // These are 64-bit objects, so the ELF header takes 24 bytes; for the "ZLIB" form the
        // expected header size is 0. A section the producer left uncompressed skips this block and
        // is read as it is.
        EXPECT_EQ(hsize, p.elf_header ? 24 : 0);
        EXPECT_EQ(usize, reference.at(name).size());
        EXPECT_TRUE(kel_is_section_compressed(obj, s));
        EXPECT_TRUE(kel_init_section_decompress_status(obj, s));
      }
    }
    // Reached in both modes: the state comes from the call just above or, with BY_READER, from
    // kel_check_format.
    if (s->compression_state == decompression_sized) ++compressed;
    uint8_t *buf = nullptr;
    EXPECT_TRUE(kel_malloc_and_get_section(obj, s, &buf)) << kel_errmsg(kel_get_error());
    // s->size is taken after the read and must by then match the uncompressed length, or the
    // comparison with the reference fails.
    const bytes got = buf != nullptr ? bytes(buf, buf + s->size) : bytes();
    free(buf);
    EXPECT_EQ(got, reference.at(name));
  }
  // Without this check the test would also pass on an object in which nothing was compressed.
  EXPECT_GT(compressed, 0) << "no compressed section was found";
  // Only names from the reference enter seen, and each counts once, so equal sizes mean that no
  // reference section was missed.
  EXPECT_EQ(seen.size(), reference.size());
  EXPECT_TRUE(kel_close(obj));
}

// Here the test itself calls kel_init_section_decompress_status on each compressed section before
// reading it.
TEST_P(toolchain, prepared_here_reads_like_llvm_objcopy_decompresses) {
  check_read_back(GetParam(), false);
}

// Here the header checks are left out, and the contents and the count of compressed sections
// decide.
TEST_P(toolchain, decompressed_by_the_reader) {
  check_read_back(GetParam(), true);
}

// The producer's name becomes the test suffix, as in
// prepared_here_reads_like_llvm_objcopy_decompresses/clang_gz_zlib, so it may hold only letters,
// digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(producers, toolchain, testing::ValuesIn(producers),
                         [](const testing::TestParamInfo<producer> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
