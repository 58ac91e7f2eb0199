// The hashes of symbol names: known values, and the buckets llvm-readelf
// shows for every dynamic symbol of a shared object ld.lld made with both
// hash tables; the bucket counts of the two tables.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

using namespace elf_link_test;

namespace {

TEST(ElfNameHashes, KnownValues) {
  struct row {
    const char *name;
    uint32_t sysv, vor;
  };
  const row rows[] = {
      {"", 0, 5381},
      {"a", 0x61, 177670},
      {"printf", 0x077905a6, 0x156b2bb8},
      {"exit", 0x0006cf04, 0x7c967e3f},
      {"syscall", 0x0b09985c, 0xbac212a0},
      // Bytes above 0x7f count as unsigned.
      {"\xff", 0xff, 5381u * 33 + 0xff},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(kel_elf_hash(r.name), r.sysv);
    EXPECT_EQ(kel_elf_vor_hash(r.name), r.vor);
  }
  // The classic hash never sets the top four bits, however long the name.
  const std::string long_name(300, '\xf7');
  EXPECT_EQ(kel_elf_hash(long_name.c_str()) & 0xf0000000u, 0u);
}

// The numbers in llvm-readelf's "[a, b, ...]" list that follows LABEL.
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

uint64_t readelf_number(const std::string &text, const std::string &label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + label.size()), nullptr, 0);
}

// (symbol index, bucket) by name, of the table whose heading holds TABLE.
std::map<std::string, std::pair<unsigned, unsigned>> readelf_buckets(
    const std::string &text, const std::string &table) {
  std::map<std::string, std::pair<unsigned, unsigned>> buckets;
  const size_t at = text.find("Symbol table of " + table + " ");
  if (at == std::string::npos) return buckets;
  std::istringstream lines(text.substr(at));
  std::string line;
  std::getline(lines, line);  // heading
  std::getline(lines, line);  // column names
  while (std::getline(lines, line) && !line.empty()) {
    std::istringstream fields(line);
    unsigned index = 0, bucket = 0;
    char colon = 0;
    std::string value, size, type, bind, vis, ndx, name;
    if (!(fields >> index >> bucket >> colon >> value >> size >> type >>
          bind >> vis >> ndx >> name))
      break;
    buckets[name] = {index, bucket};
  }
  return buckets;
}

TEST(ElfNameHashes, MatchTheTablesOfAnLldSharedObject) {
  std::string src = ".text\n";
  std::vector<std::string> names = {"printf", "exit", "_start", "a",
                                    "a_rather_long_name_whose_hash_folds_"
                                    "its_top_bits_back_in_many_times"};
  for (int i = 0; i < 40; ++i) names.push_back("sym_" + std::to_string(i * 7));
  for (const std::string &n : names)
    src += ".globl " + n + "\n" + n + ": ret\n";
  src += "call undefined_one\n";
  names.push_back("undefined_one");
  assemble("hashes.o", src);
  run_ok("ld.lld -shared --hash-style=both hashes.o -o hashes.so");
  const std::string tables = run_output(
      "llvm-readelf --hash-table --gnu-hash-table --hash-symbols hashes.so");

  const uint64_t sysv_buckets = readelf_number(tables, "Num Buckets:");
  const size_t gnu_at = tables.find("GnuHashTable");
  ASSERT_NE(gnu_at, std::string::npos) << tables;
  const std::string gnu = tables.substr(gnu_at);
  const uint64_t gnu_buckets = readelf_number(gnu, "Num Buckets:");
  const uint64_t first_hashed = readelf_number(gnu, "First Hashed Symbol Index:");
  const std::vector<uint64_t> chain = readelf_list(gnu, "Values:");
  ASSERT_GT(sysv_buckets, 1u) << tables;
  ASSERT_GT(gnu_buckets, 1u) << tables;

  const auto sysv = readelf_buckets(tables, ".hash");
  const auto vor = readelf_buckets(tables, ".gnu.hash");
  ASSERT_EQ(sysv.size(), names.size()) << tables;
  // The undefined symbol is in ".hash" only.
  ASSERT_EQ(vor.size(), names.size() - 1) << tables;
  for (const std::string &n : names) {
    SCOPED_TRACE(n);
    ASSERT_EQ(sysv.count(n), 1u);
    EXPECT_EQ(kel_elf_hash(n.c_str()) % sysv_buckets, sysv.at(n).second);
    if (n == "undefined_one") continue;
    ASSERT_EQ(vor.count(n), 1u);
    const uint32_t h = kel_elf_vor_hash(n.c_str());
    EXPECT_EQ(h % gnu_buckets, vor.at(n).second);
    // The chain holds the hash with bit 0 marking a bucket's last symbol.
    const unsigned slot = vor.at(n).first - unsigned(first_hashed);
    ASSERT_LT(slot, chain.size());
    EXPECT_EQ(chain[slot] | 1u, h | 1u);
  }
}

TEST(ElfNameHashes, BucketCounts) {
  struct row {
    bool optimize;
    std::vector<uint32_t> hashes;  // empty with COUNT: COUNT distinct values
    size_t count;
    size_t sysv, bloom;
  };
  auto distinct = [](size_t n) {
    std::vector<uint32_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint32_t(i * 2654435761u);
    return v;
  };
  const row rows[] = {
      // The fixed list: the largest size not above the count.
      {false, {}, 0, 1, 2},
      {false, {}, 1, 1, 2},
      {false, {}, 2, 1, 2},
      {false, {}, 3, 3, 3},
      {false, {}, 16, 3, 3},
      {false, {}, 17, 17, 17},
      {false, {}, 1030, 521, 521},
      {false, {}, 100000, 32771, 32771},
      // The search: four values in four buckets are cheapest, and a
      // larger table costs more words for no shorter chain.
      {true, {0, 1, 2, 3}, 4, 4, 4},
      // One value: one bucket for ".hash", two for ".gnu.hash".
      {true, {7}, 1, 1, 2},
      // Nothing to hash still takes a bucket.
      {true, {}, 0, 1, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(::testing::Message() << r.count << (r.optimize ? " optimized" : ""));
    elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED);
    ASSERT_NE(link.htab, nullptr);
    link.info.optimize_hash_size = r.optimize;
    link.htab->dynamic_symbol_count = r.count + 1;
    const std::vector<uint32_t> hashes =
        r.hashes.empty() ? distinct(r.count) : r.hashes;
    EXPECT_EQ(kel_elf_link::compute_bucket_count(&link.info, hashes.data(),
                                                 r.count, false),
              r.sysv);
    EXPECT_EQ(kel_elf_link::compute_bucket_count(&link.info, hashes.data(),
                                                 r.count, true),
              r.bloom);
  }
  // A searched ".gnu.hash" size is never a multiple of 32.
  elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED);
  ASSERT_NE(link.htab, nullptr);
  link.info.optimize_hash_size = 1;
  for (size_t n : {16u, 48u, 64u, 300u}) {
    SCOPED_TRACE(n);
    link.htab->dynamic_symbol_count = n + 1;
    const std::vector<uint32_t> hashes = distinct(n);
    const size_t nb = kel_elf_link::compute_bucket_count(
        &link.info, hashes.data(), n, true);
    EXPECT_NE(nb % 32, 0u);
    EXPECT_GE(nb, std::max<size_t>(n / 4, 2));
    EXPECT_LE(nb, 2 * n + 1);
  }
}

}  // namespace
