// The notes of an object are read with its sections: the build id of a
// linked file is the one llvm-readelf shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support.h"

namespace elf_read_test {
namespace {

std::string hex(const uint8_t *p, uint64_t n) {
  std::string s;
  char b[3];
  for (uint64_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

TEST(Notes, BuildIdOfALinkedFile) {
  ASSERT_TRUE(write_file("bid.c", "int main(void) { return 0; }\n"));
  ASSERT_TRUE(sh_ok("clang -c bid.c -o bid.o && "
                  "ld.lld --build-id=sha1 -e main bid.o -o bid"));
  const std::string shown =
      sh_output_here("llvm-readelf -n bid | awk '/Build ID:/ { print $3 }'");
  ASSERT_FALSE(shown.empty());

  object obj = open_object("bid");
  ASSERT_NE(obj, nullptr);
  ASSERT_NE(obj->build_id, nullptr);
  EXPECT_EQ(hex(obj->build_id->data, obj->build_id->size) + "\n", shown);

  // An object without notes has none.
  object plain = open_object("bid.o");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->build_id, nullptr);
}

}  // namespace
}  // namespace elf_read_test
