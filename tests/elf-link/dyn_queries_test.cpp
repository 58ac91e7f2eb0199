// What a client asks about shared objects: the DT_NEEDED list of a library
// read from its ".dynamic" (checked against llvm-readelf -d, and on damaged
// copies), the needed and run-path lists of a link, sonames and library
// classes.
#include <sstream>
#include <string>
#include <vector>

#include "../common/param-name.h"
#include "support.h"

using namespace elf_link_test;

namespace {

const char *const func_src = R"(
  .text
  .globl %s
  .type %s,@function
%s: ret
)";

std::string func(const char *name) {
  char buf[256];
  snprintf(buf, sizeof buf, func_src, name, name, name);
  return buf;
}

// Rewrites the ".dynamic" of an ELF64 little-endian file: "null:K" turns
// entry K into DT_NULL, "tag:K:T" sets entry K's tag, "val:K:V" its value,
// "nonull" turns every DT_NULL into DT_DEBUG, "size:D" takes D bytes off
// the section header's size.
const char *const patcher = R"(
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
data = bytearray(open(src, 'rb').read())
shoff, = struct.unpack_from('<Q', data, 0x28)
shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x3a)
def shdr(i):
    return shoff + i * shentsize
stroff, = struct.unpack_from('<Q', data, shdr(shstrndx) + 0x18)
for i in range(shnum):
    h = shdr(i)
    name, = struct.unpack_from('<I', data, h)
    end = data.index(b'\0', stroff + name)
    if data[stroff + name:end] == b'.dynamic':
        dyn = h
off, size = struct.unpack_from('<QQ', data, dyn + 0x18)
for op in sys.argv[3:]:
    f = op.split(':')
    if f[0] == 'null':
        struct.pack_into('<QQ', data, off + 16 * int(f[1]), 0, 0)
    elif f[0] == 'tag':
        struct.pack_into('<Q', data, off + 16 * int(f[1]), int(f[2], 0))
    elif f[0] == 'val':
        struct.pack_into('<Q', data, off + 16 * int(f[1]) + 8, int(f[2], 0))
    elif f[0] == 'nonull':
        for k in range(size // 16):
            tag, = struct.unpack_from('<Q', data, off + 16 * k)
            if tag == 0:
                struct.pack_into('<Q', data, off + 16 * k, 21)
    elif f[0] == 'size':
        struct.pack_into('<Q', data, dyn + 0x20, size - int(f[1]))
open(dst, 'wb').write(data)
)";

class DynQueries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char *n : {"fa", "fb", "fc"}) assemble(std::string(n) + ".o", func(n));
    run_ok("ld.lld -shared -soname liba.so fa.o -o liba.so");
    run_ok("ld.lld -shared -soname libb.so fb.o -o libb.so");
    run_ok("ld.lld -shared -soname libc3.so fc.o -o libc3.so");
    assemble("q.o", func("fq"));
    run_ok("ld.lld -shared -soname libq.so.1 q.o liba.so libb.so libc3.so "
           "-rpath /opt/x:/opt/y --enable-new-dtags -o libq.so");
    run_ok("ld.lld -shared q.o -o libnoname.so");
    // A 32-bit library: entries of 8 bytes.
    assemble("a32.o", func("fa"), "i386-linux-gnu");
    assemble("q32.o", func("fq"), "i386-linux-gnu");
    run_ok("ld.lld -m elf_i386 -shared -soname liba32.so a32.o -o liba32.so");
    run_ok("ld.lld -m elf_i386 -shared -soname libb32.so a32.o -o libb32.so");
    run_ok("ld.lld -m elf_i386 -shared q32.o liba32.so libb32.so -o libq32.so");
    assemble("main.o", "  .text\n  .globl main\nmain:\n  call fq\n  ret\n");
    ASSERT_FALSE(kel_test::write_text("patch-dynamic.py", patcher).empty());
  }

  // The DT_NEEDED names llvm-readelf shows for FILE, in order.
  static std::vector<std::string> readelf_needed(const std::string &file) {
    std::vector<std::string> names;
    std::istringstream in(run_output("llvm-readelf -d " + file));
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("(NEEDED)") == std::string::npos) continue;
      const size_t open = line.find('['), close = line.rfind(']');
      if (open != std::string::npos && close > open)
        names.push_back(line.substr(open + 1, close - open - 1));
    }
    return names;
  }

  // kel_elf_get_kel_needed_list of FILE, turned back into entry order.
  static bool needed_of(const std::string &file, std::vector<std::string> *names,
                        kel **owner_seen = nullptr,
                        const char *target = nullptr) {
    object_ptr obj = kel_test::open_object(path(file), target);
    if (obj == nullptr) return false;
    kel_link_needed_list *list = reinterpret_cast<kel_link_needed_list *>(1);
    const bool ok = kel_elf_get_kel_needed_list(obj.get(), &list);
    names->clear();
    for (kel_link_needed_list *n = list; n != nullptr; n = n->next) {
      names->insert(names->begin(), n->name);
      if (owner_seen != nullptr) *owner_seen = n->by == obj.get() ? obj.get() : nullptr;
    }
    return ok;
  }
};

TEST_F(DynQueries, NeededListIsTheReverseOfTheEntries) {
  const std::vector<std::string> expected = readelf_needed("libq.so");
  ASSERT_EQ(expected,
            (std::vector<std::string>{"liba.so", "libb.so", "libc3.so"}));
  std::vector<std::string> names;
  kel *owner = nullptr;
  ASSERT_TRUE(needed_of("libq.so", &names, &owner));
  EXPECT_EQ(names, expected);
  EXPECT_NE(owner, nullptr);

  const std::vector<std::string> expected32 = readelf_needed("libq32.so");
  ASSERT_EQ(expected32, (std::vector<std::string>{"liba32.so", "libb32.so"}));
  ASSERT_TRUE(needed_of("libq32.so", &names));
  EXPECT_EQ(names, expected32);
}

TEST_F(DynQueries, NothingToReadIsAnEmptyList) {
  std::vector<std::string> names{"x"};
  // A relocatable object has no ".dynamic"; a library read as raw binary
  // is no ELF object.
  EXPECT_TRUE(needed_of("main.o", &names));
  EXPECT_TRUE(names.empty());
  names = {"x"};
  EXPECT_TRUE(needed_of("libq.so", &names, nullptr, "binary"));
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(needed_of("libnoname.so", &names));
  EXPECT_TRUE(names.empty());
}

struct patch_case {
  const char *name;
  const char *ops;
  bool ok;
  std::vector<std::string> needed;
};

class DynQueriesPatched : public DynQueries,
                          public ::testing::WithParamInterface<patch_case> {};

TEST_P(DynQueriesPatched, WalkStopsInsideTheSection) {
  const patch_case &c = GetParam();
  const std::string out = std::string("patched-") + c.name + ".so";
  run_ok("python3 patch-dynamic.py libq.so " + out + " " + c.ops);
  std::vector<std::string> names;
  EXPECT_EQ(needed_of(out, &names), c.ok);
  if (c.ok) EXPECT_EQ(names, c.needed);
}

// lld writes the run path first, then the three DT_NEEDED entries, and
// one DT_NULL last.
INSTANTIATE_TEST_SUITE_P(
    Table, DynQueriesPatched,
    ::testing::Values(
        // Every DT_NULL becomes DT_DEBUG: the walk ends at the last entry.
        patch_case{"without_null", "nonull", true, {"liba.so", "libb.so", "libc3.so"}},
        patch_case{"after_first_null", "null:2", true, {"liba.so"}},
        patch_case{"null_first", "null:0", true, {}},
        // A partial last entry is not read.
        patch_case{"partial_entry", "nonull size:9", true, {"liba.so", "libb.so", "libc3.so"}},
        patch_case{"bad_string", "val:1:0x7fffffff", false, {}}),
    kel_test::param_name{});

TEST_F(DynQueries, ClassAndNamesOfElfObjectsOnly) {
  object_ptr lib = kel_test::open_object(path("libq.so"));
  object_ptr raw = kel_test::open_object(path("libq.so"), "binary");
  ASSERT_NE(lib, nullptr);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(kel_elf_get_dyn_lib_class(lib.get()), 0u);
  kel_elf_set_dyn_lib_class(lib.get(), KEL_ELF_DYN_AS_NEEDED | KEL_ELF_DYN_NO_NEEDED);
  EXPECT_EQ(kel_elf_get_dyn_lib_class(lib.get()), 9u);
  kel_elf_set_dt_needed_name(lib.get(), "libq-alias.so");
  EXPECT_STREQ(kel_elf_get_dt_soname(lib.get()), "libq-alias.so");

  kel_elf_set_dyn_lib_class(raw.get(), KEL_ELF_DYN_AS_NEEDED);
  EXPECT_EQ(kel_elf_get_dyn_lib_class(raw.get()), 0u);
  kel_elf_set_dt_needed_name(raw.get(), "x");
  EXPECT_EQ(kel_elf_get_dt_soname(raw.get()), nullptr);
  EXPECT_EQ(kel_elf_get_dyn_lib_class(nullptr), 0u);
}

TEST_F(DynQueries, ListsOfALinkAndSonamesAfterAdding) {
  elf_link link;
  ASSERT_NE(link.htab, nullptr);
  kel *main_obj = link.add_input("main.o");
  kel *lib = link.add_input("libq.so");
  kel *noname = link.add_input("libnoname.so");
  ASSERT_TRUE(main_obj != nullptr && lib != nullptr && noname != nullptr);
  link.with_dynamic_hook(main_obj);
  ASSERT_TRUE(kel_elf_link::add_object_symbols(main_obj, &link.info));
  ASSERT_TRUE(kel_elf_link::add_object_symbols(lib, &link.info));
  ASSERT_TRUE(kel_elf_link::add_object_symbols(noname, &link.info));

  std::vector<std::string> needed;
  for (kel_link_needed_list *n = kel_elf_get_needed_list(link.out.get(), &link.info);
       n != nullptr; n = n->next) {
    needed.push_back(n->name);
    EXPECT_EQ(n->by, lib);
  }
  EXPECT_EQ(needed, readelf_needed("libq.so"));
  kel_link_needed_list *runpath = kel_elf_get_runpath_list(nullptr, &link.info);
  ASSERT_NE(runpath, nullptr);
  EXPECT_STREQ(runpath->name, "/opt/x:/opt/y");
  EXPECT_EQ(runpath->next, nullptr);

  EXPECT_STREQ(kel_elf_get_dt_soname(lib), "libq.so.1");
  // Without DT_SONAME and a name from the client, the file's name.
  EXPECT_STREQ(kel_elf_get_dt_soname(noname), noname->filename);

  // A link whose table is not an ELF one has no lists.
  kel_link_info other{};
  EXPECT_EQ(kel_elf_get_needed_list(nullptr, &other), nullptr);
  EXPECT_EQ(kel_elf_get_runpath_list(nullptr, &other), nullptr);
}

}  // namespace
