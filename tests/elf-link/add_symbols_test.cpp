// Adding the symbols of ELF inputs to an ELF link hash table: a regular
// object and a versioned shared object made by ld.lld, whose entries are
// checked against llvm-readelf's view of the library, its DT_NEEDED,
// run-path and soname entries, weak aliases, and damaged inputs.
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

using namespace elf_link_test;

namespace {

const char *const libv_src = R"(
  .text
  .globl vfoo
  .type vfoo,@function
vfoo: ret
  .globl vbar
  .type vbar,@function
vbar: ret
  .globl old_impl
  .type old_impl,@function
old_impl: ret
  .symver old_impl, vold@VERS_1
  .globl new_impl
  .type new_impl,@function
new_impl: ret
  .symver new_impl, vold@@VERS_2
  .globl plain
  .type plain,@function
plain: ret
  .data
  .globl strong
  .type strong,@object
  .size strong,8
strong: .quad 1
  .weak weakalias
  .type weakalias,@object
  .size weakalias,8
  .set weakalias, strong
)";
const char *const libv_map =
    "VERS_1 { global: vfoo; strong; weakalias; local: old_impl; new_impl; };\n"
    "VERS_2 { global: vbar; } VERS_1;\n";
const char *const main_src = R"(
  .text
  .globl main
main:
  call vfoo
  call vold
  call plain
  movq weakalias(%rip), %rax
  ret
)";

// A patch of a file: bytes written at an offset.
void patch(const std::string &file, uint64_t offset,
           const std::vector<uint8_t> &bytes) {
  std::fstream f(path(file), std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char *>(bytes.data()),
          static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// A field of a section's row in "llvm-readelf -S --wide" (hex numbers).
uint64_t section_field(const std::string &file, const std::string &name,
                       int field) {
  std::istringstream in(run_output("llvm-readelf -S --wide " + file));
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("] " + name + " ");
    if (at == std::string::npos) continue;
    std::istringstream fields(line.substr(at + 2));
    std::string f;
    for (int i = 0; i <= field; ++i) fields >> f;
    return std::stoull(f, nullptr, 16);
  }
  ADD_FAILURE() << name << " not in " << file;
  return 0;
}

class AddSymbols : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assemble("libv.o", libv_src);
    assemble("dep.o", ".globl depf\ndepf: ret\n");
    assemble("main.o", main_src);
    ASSERT_FALSE(kel_test::write_text("libv.map", libv_map).empty());
    run_ok("ld.lld -shared -soname libdep.so dep.o -o libdep.so");
    run_ok("ld.lld -shared -soname libv.so.1 --version-script libv.map "
           "libv.o libdep.so -rpath /opt/r1 --enable-new-dtags -o libv.so");
  }

  // The defined dynamic symbols of FILE as llvm-readelf names them, with
  // their values.
  static std::map<std::string, uint64_t> dyn_syms(const std::string &file) {
    std::map<std::string, uint64_t> syms;
    std::istringstream in(run_output("llvm-readelf --dyn-syms --wide " + file));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string num, value, size, type, bind, vis, ndx, name;
      if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name))
        continue;
      if (num.back() != ':' || ndx == "UND" || ndx == "Ndx") continue;
      syms[name] = std::stoull(value, nullptr, 16);
    }
    return syms;
  }
};

TEST_F(AddSymbols, AVersionedLibraryAsTheReferenceSeesIt) {
  elf_link link;
  ASSERT_NE(link.htab, nullptr);
  kel *main_obj = link.add_input("main.o");
  kel *lib = link.add_input("libv.so");
  ASSERT_TRUE(main_obj != nullptr && lib != nullptr);
  link.with_dynamic_hook(main_obj);
  ASSERT_TRUE(kel_elf_link::add_object_symbols(main_obj, &link.info));
  ASSERT_TRUE(kel_elf_link::add_object_symbols(lib, &link.info));

  // Every defined dynamic symbol of the library, under its versioned name.
  const std::map<std::string, uint64_t> syms = dyn_syms("libv.so");
  ASSERT_EQ(syms.size(), 7u);
  for (const auto &[name, value] : syms) {
    SCOPED_TRACE(name);
    kel_elf_link_hash_entry *h = link.lookup(name.c_str());
    ASSERT_NE(h, nullptr);
    h = kel_elf_link::follow_links(h);
    ASSERT_TRUE(kel_elf_link::is_defined(h));
    EXPECT_TRUE(h->defined_dynamic);
    EXPECT_FALSE(h->defined_regular);
    EXPECT_EQ(h->root.u.def.section->owner, lib);
    EXPECT_EQ(h->root.u.def.value + h->root.u.def.section->vma, value);
  }
  // The regular object's references reach the default versions, which
  // become dynamic.
  const struct {
    const char *ref, *def;
  } refs[] = {{"vfoo", "vfoo@@VERS_1"},
              {"vold", "vold@@VERS_2"},
              {"plain", "plain"},
              {"weakalias", "weakalias@@VERS_1"}};
  for (const auto &r : refs) {
    SCOPED_TRACE(r.ref);
    kel_elf_link_hash_entry *ref = link.lookup(r.ref);
    ASSERT_NE(ref, nullptr);
    kel_elf_link_hash_entry *def = link.lookup(r.def);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(kel_elf_link::follow_links(ref), def);
    EXPECT_TRUE(def->referenced_regular);
    EXPECT_NE(def->dynamic_index, -1);
  }
  // The weak alias knows its strong definition.
  EXPECT_EQ(link.lookup("weakalias@@VERS_1")->u.weakdef,
            link.lookup("strong@@VERS_1"));
  // The hidden version is no alias of anything.
  EXPECT_EQ(link.lookup("vold@VERS_1")->root.type, kel_link_hash_defined);

  // DT_NEEDED under the soname, in the dynamic object's ".dynamic".
  EXPECT_STREQ(kel_elf_tdata(lib)->needed_name, "libv.so.1");
  EXPECT_EQ(link.htab->dynamic_object, main_obj);
  kel_section *dyn = kel_get_linker_section(main_obj, ".dynamic");
  ASSERT_NE(dyn, nullptr);
  ASSERT_EQ(dyn->size, 16u);
  elf_dyn d{};
  kel_elf_get_backend_data(main_obj)->size_info->swap_dyn_in(
      main_obj, dyn->contents, &d);
  EXPECT_EQ(d.d_tag, DT_NEEDED);
  EXPECT_STREQ(link.htab->dynstr->array[d.d_val]->root.string, "libv.so.1");
  // The library's own needs and run path.
  ASSERT_NE(link.htab->needed, nullptr);
  EXPECT_STREQ(link.htab->needed->name, "libdep.so");
  EXPECT_EQ(link.htab->needed->by, lib);
  EXPECT_EQ(link.htab->needed->next, nullptr);
  ASSERT_NE(link.htab->runpath, nullptr);
  EXPECT_STREQ(link.htab->runpath->name, "/opt/r1");
  // Both inputs count as loaded, the latest first; none of the library's
  // sections reaches the output.
  ASSERT_NE(link.htab->loaded, nullptr);
  EXPECT_EQ(link.htab->loaded->obj, lib);
  ASSERT_NE(link.htab->loaded->next, nullptr);
  EXPECT_EQ(link.htab->loaded->next->obj, main_obj);
  EXPECT_EQ(lib->section_count, 0u);

  // The same library again (by its soname) adds nothing.
  const uint64_t count = link.htab->dynamic_symbol_count;
  kel *again = link.add_input("libv.so");
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(kel_elf_link::add_object_symbols(again, &link.info));
  EXPECT_EQ(link.htab->dynamic_symbol_count, count);
  EXPECT_EQ(dyn->size, 16u);
  EXPECT_EQ(link.htab->loaded->obj, lib);
}

// Damaged shared objects: ".dynamic" without DT_NULL is read up to its
// last whole entry; a ".gnu.version" that does not hold one word per
// dynamic symbol fails the input.
TEST_F(AddSymbols, DamagedSharedObjects) {
  run_ok("cp libv.so nonull.so && cp libv.so shortver.so");
  const uint64_t dyn_off = section_field("libv.so", ".dynamic", 3);
  const uint64_t dyn_size = section_field("libv.so", ".dynamic", 4);
  // Every DT_NULL becomes DT_DEBUG.
  std::vector<uint8_t> bytes = kel_test::read_bytes("libv.so");
  for (uint64_t off = dyn_off; off + 16 <= dyn_off + dyn_size; off += 16)
    if (std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + off + 8) ==
        le64(0))
      patch("nonull.so", off, le64(DT_DEBUG));
  {
    elf_link link;
    kel *main_obj = link.add_input("main.o");
    kel *lib = link.add_input("nonull.so");
    ASSERT_TRUE(main_obj != nullptr && lib != nullptr);
    link.with_dynamic_hook(main_obj);
    ASSERT_TRUE(kel_elf_link::add_object_symbols(lib, &link.info));
    EXPECT_STREQ(kel_elf_tdata(lib)->needed_name, "libv.so.1");
  }
  // The size field of the ".gnu.version" header, one word short.
  const uint64_t shoff = [] {
    std::vector<uint8_t> b = kel_test::read_bytes("libv.so");
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[0x28 + i];
    return v;
  }();
  const std::string list = run_output("llvm-readelf -S --wide libv.so");
  const size_t at = list.find(".gnu.version ");
  ASSERT_NE(at, std::string::npos);
  const size_t open = list.rfind('[', at);
  const int index = std::stoi(list.substr(open + 1));
  const uint64_t size = section_field("libv.so", ".gnu.version", 4);
  patch("shortver.so", shoff + 64 * index + 32, le64(size - 2));
  {
    elf_link link;
    kel *main_obj = link.add_input("main.o");
    kel *lib = link.add_input("shortver.so");
    ASSERT_TRUE(main_obj != nullptr && lib != nullptr);
    link.with_dynamic_hook(main_obj);
    kel_set_error(kel_error_none);
    kel_error_handler_type saved = kel_set_error_handler(record_einfo);
    client_messages().clear();
    EXPECT_FALSE(kel_elf_link::add_object_symbols(lib, &link.info));
    kel_set_error_handler(saved);
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    ASSERT_EQ(client_messages().size(), 1u);
  }
}

// Every entry of the table by name, as bytes.
std::map<std::string, std::string> table_digest(elf_link &link) {
  std::map<std::string, std::string> digest;
  kel_link_hash_traverse(
      link.info.link_hash,
      [](kel_link_hash_entry *h, void *data) {
        auto *d = static_cast<std::map<std::string, std::string> *>(data);
        (*d)[h->root.string] = std::string(reinterpret_cast<const char *>(h),
                                           sizeof(kel_elf_link_hash_entry));
        return true;
      },
      &digest);
  return digest;
}

TEST_F(AddSymbols, AnAsNeededLibraryThatSatisfiesNothingLeavesNoTrace) {
  elf_link link;
  kel *main_obj = link.add_input("main.o");
  kel *dep = link.add_input("libdep.so");
  kel *lib = link.add_input("libv.so");
  ASSERT_TRUE(main_obj != nullptr && dep != nullptr && lib != nullptr);
  link.with_dynamic_hook(main_obj);
  ASSERT_TRUE(kel_elf_link::add_object_symbols(main_obj, &link.info));
  ASSERT_TRUE(_kel_elf_link_create_dynamic_sections(main_obj, &link.info));
  const auto before = table_digest(link);
  kel_link_hash_entry *first = link.info.link_hash->undefined_first;
  kel_link_hash_entry *last = link.info.link_hash->undefined_last;
  const uint64_t dynstr_size = _kel_elf_strtab_size(link.htab->dynstr);
  const uint64_t count = link.htab->dynamic_symbol_count;

  // libdep.so defines nothing main.o uses.
  kel_elf_tdata(dep)->library_class = KEL_ELF_DYN_AS_NEEDED;
  ASSERT_TRUE(kel_elf_link::add_object_symbols(dep, &link.info));
  EXPECT_EQ(table_digest(link), before);
  EXPECT_EQ(link.info.link_hash->undefined_first, first);
  EXPECT_EQ(link.info.link_hash->undefined_last, last);
  EXPECT_EQ(link.htab->dynamic_symbol_count, count);
  EXPECT_EQ(kel_get_linker_section(main_obj, ".dynamic")->size, 0u);
  EXPECT_NE(kel_elf_tdata(dep)->library_class & KEL_ELF_DYN_AS_NEEDED, 0u);
  EXPECT_EQ(link.lookup("depf"), nullptr);
  // Its soname stays in ".dynstr" without a reference.
  EXPECT_GE(_kel_elf_strtab_size(link.htab->dynstr), dynstr_size);

  // libv.so defines what main.o references: needed after all.
  kel_elf_tdata(lib)->library_class = KEL_ELF_DYN_AS_NEEDED;
  ASSERT_TRUE(kel_elf_link::add_object_symbols(lib, &link.info));
  EXPECT_EQ(kel_elf_tdata(lib)->library_class & KEL_ELF_DYN_AS_NEEDED, 0u);
  kel_section *dyn = kel_get_linker_section(main_obj, ".dynamic");
  ASSERT_EQ(dyn->size, 16u);
  elf_dyn d{};
  kel_elf_get_backend_data(main_obj)->size_info->swap_dyn_in(
      main_obj, dyn->contents, &d);
  EXPECT_EQ(d.d_tag, DT_NEEDED);
  EXPECT_STREQ(link.htab->dynstr->array[d.d_val]->root.string, "libv.so.1");
  ASSERT_NE(link.htab->loaded, nullptr);
  EXPECT_EQ(link.htab->loaded->obj, lib);
  EXPECT_EQ(kel_elf_link::follow_links(link.lookup("vfoo")),
            link.lookup("vfoo@@VERS_1"));
}

// The names of the table in traversal order.
std::vector<std::string> table_order(elf_link &link) {
  std::vector<std::string> names;
  kel_link_hash_traverse(
      link.info.link_hash,
      [](kel_link_hash_entry *h, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(h->root.string);
        return true;
      },
      &names);
  return names;
}

// An unneeded library that references entries already there (one a weak
// definition's strong alias), references a new name (the undefined list
// grows at its tail) and defines enough names for the table to regrow.
TEST_F(AddSymbols, AnUnneededLibraryThatTouchesTheTableAndRegrowsItLeavesNoTrace) {
  std::string big = ".text\n";
  for (int i = 0; i < 5000; ++i)
    big += ".globl unused_" + std::to_string(i) + "\nunused_" +
           std::to_string(i) + ": ret\n";
  big += "call strong@PLT\ncall fresh_ref@PLT\nret\n";
  assemble("big.o", big);
  run_ok("ld.lld -shared -soname libbig.so big.o -o libbig.so");
  elf_link link;
  kel *main_obj = link.add_input("main.o");
  kel *lib = link.add_input("libv.so");
  kel *unneeded = link.add_input("libbig.so");
  ASSERT_TRUE(main_obj != nullptr && lib != nullptr && unneeded != nullptr);
  link.with_dynamic_hook(main_obj);
  ASSERT_TRUE(kel_elf_link::add_object_symbols(main_obj, &link.info));
  ASSERT_TRUE(_kel_elf_link_create_dynamic_sections(main_obj, &link.info));
  kel_elf_tdata(lib)->library_class = KEL_ELF_DYN_AS_NEEDED;
  ASSERT_TRUE(kel_elf_link::add_object_symbols(lib, &link.info));
  ASSERT_EQ(kel_elf_tdata(lib)->library_class & KEL_ELF_DYN_AS_NEEDED, 0u);
  ASSERT_NE(link.lookup("weakalias"), nullptr);
  ASSERT_NE(kel_elf_link::follow_links(link.lookup("weakalias"))->u.weakdef,
            nullptr);

  const auto before = table_digest(link);
  const auto order = table_order(link);
  kel_hash_table *table = &link.info.link_hash->table;
  const uint32_t buckets = table->bucket_count, entries = table->entry_count;
  ASSERT_LT(buckets, 5000u);
  kel_link_hash_entry *first = link.info.link_hash->undefined_first;
  kel_link_hash_entry *last = link.info.link_hash->undefined_last;
  const uint64_t count = link.htab->dynamic_symbol_count;
  const uint64_t dynstr_size = _kel_elf_strtab_size(link.htab->dynstr);
  const uint64_t dynamic_size =
      kel_get_linker_section(main_obj, ".dynamic")->size;

  kel_elf_tdata(unneeded)->library_class = KEL_ELF_DYN_AS_NEEDED;
  ASSERT_TRUE(kel_elf_link::add_object_symbols(unneeded, &link.info));
  EXPECT_NE(kel_elf_tdata(unneeded)->library_class & KEL_ELF_DYN_AS_NEEDED, 0u);
  EXPECT_EQ(table_digest(link), before);
  EXPECT_EQ(table_order(link), order);
  EXPECT_EQ(table->bucket_count, buckets);
  EXPECT_EQ(table->entry_count, entries);
  EXPECT_EQ(link.info.link_hash->undefined_first, first);
  EXPECT_EQ(link.info.link_hash->undefined_last, last);
  EXPECT_EQ(link.htab->dynamic_symbol_count, count);
  EXPECT_GE(_kel_elf_strtab_size(link.htab->dynstr), dynstr_size);
  EXPECT_EQ(kel_get_linker_section(main_obj, ".dynamic")->size, dynamic_size);
  EXPECT_EQ(link.lookup("unused_0"), nullptr);
  EXPECT_EQ(link.lookup("fresh_ref"), nullptr);
  // The table keeps working: a name made afterwards is found.
  ASSERT_NE(link.lookup("made_after", true), nullptr);
  EXPECT_NE(link.lookup("made_after"), nullptr);
}

TEST_F(AddSymbols, SharedObjectsNeedAnElfTableAndAFinalLink) {
  {
    elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_RELOCATABLE);
    kel *lib = link.add_input("libv.so");
    ASSERT_NE(lib, nullptr);
    kel_set_error(kel_error_none);
    EXPECT_FALSE(kel_elf_link::add_object_symbols(lib, &link.info));
    EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  }
  {
    elf_link link("elf32-x86-64");
    kel *lib = link.add_input("libv.so");
    ASSERT_NE(lib, nullptr);
    kel_set_error(kel_error_none);
    EXPECT_FALSE(kel_elf_link::add_object_symbols(lib, &link.info));
    EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
  }
}

}  // namespace

namespace {

// A shared object given for its symbols only fails with a message naming
// it instead of stopping the process.
TEST_F(AddSymbols, ASharedObjectForItsSymbolsOnlyIsRefused) {
  elf_link link;
  kel *lib = link.add_input("libdep.so");
  ASSERT_NE(lib, nullptr);
  ASSERT_NE(lib->first_section, nullptr);
  lib->first_section->info_kind = 4;
  kel_error_handler_type saved = kel_set_error_handler(record_einfo);
  client_messages().clear();
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_elf_link::add_object_symbols(lib, &link.info));
  kel_set_error_handler(saved);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  ASSERT_EQ(client_messages().size(), 1u);
  EXPECT_NE(client_messages()[0].find("%B"), std::string::npos);
}

}  // namespace
