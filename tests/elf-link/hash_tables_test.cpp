// The dynamic hash tables of a sized link, in both classes and byte
// orders: written out with the other dynamic sections and decoded by
// llvm-readelf (header, buckets, the symbols each table reaches) and
// checked by eu-elflint (bloom filter, chain hashes); the chain hashes
// equal those ld.lld writes for the same names.  Also the sections that
// must exist, and the closing ".dynamic" entries.
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dynamic_image.h"
#include "support.h"

using namespace elf_link_test;

namespace {

bool adjust_nothing(kel_link_info *, kel_elf_link_hash_entry *) { return true; }

uint64_t readelf_number(const std::string &text, const std::string &label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return UINT64_MAX;
  return std::stoull(text.substr(at + label.size()), nullptr, 0);
}

std::vector<uint64_t> readelf_list(const std::string &text,
                                   const std::string &label) {
  std::vector<uint64_t> values;
  const size_t at = text.find(label);
  if (at == std::string::npos) return values;
  const size_t open = text.find('[', at), close = text.find(']', at);
  if (open == std::string::npos || close == std::string::npos) return values;
  std::stringstream items(text.substr(open + 1, close - open - 1));
  std::string item;
  while (std::getline(items, item, ','))
    values.push_back(std::stoull(item, nullptr, 0));
  return values;
}

// The names of the symbols llvm-readelf reaches through TABLE.
std::set<std::string> reached(const std::string &text,
                              const std::string &table) {
  std::set<std::string> names;
  const size_t at = text.find("Symbol table of " + table + " ");
  if (at == std::string::npos) return names;
  std::istringstream lines(text.substr(at));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  while (std::getline(lines, line) && !line.empty()) {
    std::istringstream fields(line);
    std::string index, bucket, value, size, type, bind, vis, ndx, name;
    if (!(fields >> index >> bucket >> value >> size >> type >> bind >> vis >>
          ndx >> name))
      break;
    names.insert(name);
  }
  return names;
}

struct hash_case {
  const char *name;
  const char *target;  // the output's
  const char *triple;  // the input's
  int defined, undefined;
};

std::string source(const hash_case &c) {
  std::string s = ".text\n";
  for (int i = 0; i < c.defined; ++i)
    s += ".globl f" + std::to_string(i * 13) + "\nf" + std::to_string(i * 13) +
         ":\n.long 0\n";
  s += ".data\n";
  for (int i = 0; i < c.undefined; ++i)
    s += ".long ref_" + std::to_string(i) + "\n";
  return s;
}

class HashTables : public ::testing::TestWithParam<hash_case> {};

TEST_P(HashTables, DecodeAsTheToolsRead) {
  const hash_case &c = GetParam();
  const std::string obj = std::string("hash-") + c.name + ".o";
  assemble(obj, source(c), c.triple);
  elf_link link(c.target, KEL_LINK_OUTPUT_SHARED,
                std::string("hash-") + c.name + ".out");
  ASSERT_NE(link.htab, nullptr);
  kel *in = link.add_input(obj);
  ASSERT_NE(in, nullptr);
  link.with_dynamic_hook(in);
  link.hooked_backend.adjust_dynamic_symbol = adjust_nothing;
  link.info.emit_sysv_hash = link.info.emit_bloom_hash = 1;
  ASSERT_TRUE(_kel_elf_link_create_dynamic_sections(in, &link.info));
  ASSERT_TRUE(kel_elf_link::add_object_symbols(in, &link.info));
  // Every input section goes to one output section.
  kel_section *text = kel_make_section(link.out.get(), ".text");
  ASSERT_NE(text, nullptr);
  for (kel_section *s = in->first_section; s != nullptr; s = s->next)
    if (s->output_section == nullptr) s->output_section = text;
  kel_section *interp = nullptr;
  ASSERT_TRUE(kel_elf_size_dynamic_sections(link.out.get(), "libhash.so",
                                            nullptr, nullptr, nullptr,
                                            nullptr, nullptr, &link.info,
                                            &interp));
  ASSERT_TRUE(kel_elf_size_dynsym_hash_dynstr(link.out.get(), &link.info));
  const std::string image = std::string("hash-") + c.name + ".so";
  ASSERT_TRUE(write_dynamic_image(link, image));

  const std::string text_out = run_output(
      "llvm-readelf --dyn-syms --hash-table --gnu-hash-table --hash-symbols " +
      image);
  EXPECT_EQ(text_out.find("warning"), std::string::npos) << text_out;
  std::set<std::string> defined, all;
  for (int i = 0; i < c.defined; ++i)
    defined.insert("f" + std::to_string(i * 13));
  all = defined;
  for (int i = 0; i < c.undefined; ++i) all.insert("ref_" + std::to_string(i));
  EXPECT_EQ(reached(text_out, ".hash"), all) << text_out;
  EXPECT_EQ(reached(text_out, ".gnu.hash"), defined) << text_out;

  // The header: the listed bucket counts, the hashed symbols last, the
  // bloom filter sized by their count.
  const size_t gnu_at = text_out.find("GnuHashTable");
  ASSERT_NE(gnu_at, std::string::npos) << text_out;
  const std::string gnu = text_out.substr(gnu_at);
  const uint64_t n = link.htab->dynamic_symbol_count;
  const uint64_t k = uint64_t(c.defined);
  EXPECT_EQ(readelf_number(text_out, "Num Buckets:"),
            link.htab->hash_bucket_count);
  EXPECT_EQ(readelf_number(gnu, "First Hashed Symbol Index:"),
            k == 0 ? 1 : n - k);
  const bool is64 =
      kel_elf_get_backend_data(link.out.get())->size_info->elfclass ==
      ELFCLASS64;
  struct bloom_row {
    uint64_t k;
    uint64_t words32, words64, shift32, shift64;
  };
  // 2^m mask bits in 32- or 64-bit words, m from the bit length of the
  // count (at least 6 in the 64-bit class); the second shift is m.
  const bloom_row bloom[] = {{0, 1, 1, 0, 0},     {1, 1, 1, 5, 6},
                             {4, 1, 1, 5, 6},     {6, 2, 1, 6, 6},
                             {40, 8, 4, 8, 8},    {300, 64, 32, 11, 11}};
  bool checked = false;
  for (const bloom_row &b : bloom) {
    if (b.k != k) continue;
    checked = true;
    EXPECT_EQ(readelf_number(gnu, "Num Mask Words:"),
              is64 ? b.words64 : b.words32);
    EXPECT_EQ(readelf_number(gnu, "Shift Count:"),
              is64 ? b.shift64 : b.shift32);
  }
  EXPECT_TRUE(checked);

  // elfutils checks the bloom filter and the chain hashes against the
  // names; only its messages about the hash tables matter here.
  const std::string lint = run_output("eu-elflint --gnu-ld " + image);
  std::istringstream lines(lint);
  std::string line;
  while (std::getline(lines, line))
    EXPECT_EQ(line.find("hash"), std::string::npos) << line;
}

const hash_case hash_cases[] = {
    {"le64", "elf64-x86-64", "x86_64-linux-gnu", 40, 3},
    {"le32", "elf32-x86-64", "x86_64-linux-gnux32", 40, 3},
    {"be64", "elf64-big", "powerpc64-linux-gnu", 40, 3},
    {"be32", "elf32-big", "mips-linux-gnu", 40, 3},
    {"few64", "elf64-x86-64", "x86_64-linux-gnu", 4, 1},
    {"few32", "elf32-big", "powerpc-linux-gnu", 4, 0},
    {"six64", "elf64-x86-64", "x86_64-linux-gnu", 6, 0},
    {"six32", "elf32-x86-64", "x86_64-linux-gnux32", 6, 0},
    {"one", "elf64-big", "powerpc64-linux-gnu", 1, 2},
    {"many", "elf64-x86-64", "x86_64-linux-gnu", 300, 20},
    // Nothing to hash: the empty table of one bloom word and one bucket.
    {"none64", "elf64-x86-64", "x86_64-linux-gnu", 0, 2},
    {"none32", "elf32-big", "mips-linux-gnu", 0, 2},
};
INSTANTIATE_TEST_SUITE_P(All, HashTables, ::testing::ValuesIn(hash_cases),
                         [](const auto &info) { return info.param.name; });

// The chain of ".gnu.hash" holds the same hashes as ld.lld's for the same
// names, and the empty table is the 28 bytes of the 64-bit class.
TEST(HashTablesAgainstLld, ChainHashesAndTheEmptyTable) {
  std::string src = ".text\n";
  for (int i = 0; i < 25; ++i)
    src += ".globl g" + std::to_string(i) + "\ng" + std::to_string(i) +
           ": ret\n";
  assemble("lldhash.o", src);
  run_ok("ld.lld -shared --hash-style=gnu lldhash.o -o lldhash.so");
  const std::string ref = run_output("llvm-readelf --gnu-hash-table lldhash.so");
  std::multiset<uint64_t> ref_chain;
  for (uint64_t v : readelf_list(ref, "Values:")) ref_chain.insert(v | 1);

  elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED, "lldhash.out");
  kel *in = link.add_input("lldhash.o");
  ASSERT_NE(in, nullptr);
  link.with_dynamic_hook(in);
  link.info.emit_bloom_hash = 1;
  ASSERT_TRUE(_kel_elf_link_create_dynamic_sections(in, &link.info));
  ASSERT_TRUE(kel_elf_link::add_object_symbols(in, &link.info));
  for (kel_section *s = in->first_section; s != nullptr; s = s->next)
    s->output_section = kel_make_section(link.out.get(), ".text");
  ASSERT_TRUE(kel_elf_size_dynsym_hash_dynstr(link.out.get(), &link.info));
  kel_section *gnu = kel_get_linker_section(in, ".gnu.hash");
  ASSERT_NE(gnu, nullptr);
  const kel_target *t = link.out->target;
  const uint64_t nb = t->get_32(gnu->contents);
  const uint64_t words = t->get_32(gnu->contents + 8);
  std::multiset<uint64_t> ours;
  for (uint64_t off = 16 + 8 * words + 4 * nb; off + 4 <= gnu->size; off += 4)
    ours.insert(t->get_32(gnu->contents + off) | 1);
  EXPECT_EQ(ours, ref_chain);
  // Two null entries close ".dynamic" with one spare tag.
  kel_section *dyn = kel_get_linker_section(in, ".dynamic");
  ASSERT_NE(dyn, nullptr);
  ASSERT_GE(dyn->size, 16u);
  elf_dyn last{};
  kel_elf_get_backend_data(in)->size_info->swap_dyn_in(
      in, dyn->contents + dyn->size - 16, &last);
  EXPECT_EQ(last.d_tag, DT_NULL);

  // Only undefined symbols: the empty table.
  elf_link empty("elf64-x86-64", KEL_LINK_OUTPUT_SHARED, "emptyhash.out");
  assemble("undefs.o", ".data\n.quad u1\n.quad u2\n");
  kel *u = empty.add_input("undefs.o");
  ASSERT_NE(u, nullptr);
  empty.with_dynamic_hook(u);
  empty.info.emit_bloom_hash = 1;
  empty.info.spare_dynamic_tags = 1;
  ASSERT_TRUE(_kel_elf_link_create_dynamic_sections(u, &empty.info));
  ASSERT_TRUE(kel_elf_link::add_object_symbols(u, &empty.info));
  ASSERT_TRUE(kel_elf_size_dynsym_hash_dynstr(empty.out.get(), &empty.info));
  kel_section *eg = kel_get_linker_section(u, ".gnu.hash");
  ASSERT_EQ(eg->size, 28u);
  const kel_target *et = empty.out->target;
  EXPECT_EQ(et->get_32(eg->contents), 1u);
  EXPECT_EQ(et->get_32(eg->contents + 4), 1u);
  EXPECT_EQ(et->get_32(eg->contents + 8), 1u);
  EXPECT_EQ(et->get_32(eg->contents + 12), 0u);
  kel_section *ed = kel_get_linker_section(u, ".dynamic");
  EXPECT_EQ(ed->size, 3u * 16);  // DT_VERSYM and two DT_NULL
}

// A linker-made section the sizing needs and the dynamic object lacks is
// reported, and the sizing fails.
TEST(HashTablesRequiredSections, AMissingSectionIsReportedNotUsed) {
  const char *const missing[] = {".gnu.version", ".hash", ".gnu.hash",
                                 ".dynstr", ".dynamic"};
  assemble("req.o", ".text\n.globl r\nr: ret\n");
  for (const char *name : missing) {
    SCOPED_TRACE(name);
    elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED, "req.out");
    kel *in = link.add_input("req.o");
    ASSERT_NE(in, nullptr);
    link.with_dynamic_hook(in);
    link.info.emit_sysv_hash = link.info.emit_bloom_hash = 1;
    ASSERT_TRUE(_kel_elf_link_create_dynamic_sections(in, &link.info));
    ASSERT_TRUE(kel_elf_link::add_object_symbols(in, &link.info));
    kel_section *s = kel_get_linker_section(in, name);
    ASSERT_NE(s, nullptr);
    // The section loses its linker-made mark, so the lookup misses it.
    s->flags &= ~KEL_SEC_LINKER_CREATED;
    kel_error_handler_type saved = kel_set_error_handler(record_einfo);
    client_messages().clear();
    kel_set_error(kel_error_none);
    EXPECT_FALSE(kel_elf_size_dynsym_hash_dynstr(link.out.get(), &link.info));
    kel_set_error_handler(saved);
    EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
    EXPECT_EQ(client_messages().size(), 1u);
  }
}

}  // namespace
