// Fuzz target of the COFF linker: opens the input as a pei object read
// from memory and links it with three fixed short import members of its
// machine (a function by name, one by ordinal, a data import) into an
// image in memory (or, by the input's size, a relocatable pei object):
// the duplicate sections are decided and the symbols added through the
// output's link hash table, unused sections collected for half of the
// inputs, the sections laid out by group ("name$suffix" into "name",
// by suffix), and the final link run and the output written to memory.
// The embedded commands, the symbol and aux rewriting, the tag-type
// merge, the line numbers, the relocations and the postscript see the
// fuzzed tables; a bad one must fail its link with a message, never
// touch memory outside its buffers or end the process.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/common/fuzz-input.h"
#include "fuzz/common/link-callbacks.h"
#include "kel.h"
#include "kel/coff-link.h"
#include "kel/coff.h"

namespace {

using kel_fuzz::memory_input;

// Bounds of the image in memory: a few bytes can ask for gigabytes.
constexpr uint64_t max_bytes = uint64_t{16} << 20;
constexpr unsigned max_power = 16;

// A short import member: its header, the symbol name and the DLL name.
std::vector<uint8_t> import_member(unsigned machine, unsigned type_word, unsigned ordinal,
                                   const std::string &sym, const char *dll) {
  std::vector<uint8_t> b(20, 0);
  b[2] = b[3] = 0xff;
  b[6] = static_cast<uint8_t>(machine);
  b[7] = static_cast<uint8_t>(machine >> 8);
  const std::string data = sym + '\0' + dll + '\0';
  b[12] = static_cast<uint8_t>(data.size());
  b[16] = static_cast<uint8_t>(ordinal);
  b[18] = static_cast<uint8_t>(type_word);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The members of both machines, made once; they outlive every link.
struct members {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<memory_input> inputs;
};

members &members_of(bool is64) {
  static members m64, m32;
  members &m = is64 ? m64 : m32;
  if (m.bytes.empty()) {
    const unsigned machine = is64 ? 0x8664 : 0x14c;
    const std::string lead = is64 ? "" : "_";
    // Type words: code or data in the low two bits, the name type above.
    m.bytes.push_back(import_member(machine, 1u << 2, 0, lead + "ExitProcess", "kernel32.dll"));
    m.bytes.push_back(import_member(machine, 0, 7, lead + "WriteFile", "kernel32.dll"));
    m.bytes.push_back(import_member(machine, 1u | 1u << 2, 0, lead + "shared_value", "data.dll"));
    for (const auto &b : m.bytes) m.inputs.push_back(memory_input{b.data(), b.size()});
  }
  return m;
}

bool add_member(kel_link_info *, kel *, const char *, kel **) { return false; }

const kel_link_callbacks callbacks = kel_fuzz::quiet_callbacks(add_member);

// The group of an input section: its name up to a '$'.
std::string group_of(const char *name) {
  const char *d = std::strchr(name, '$');
  return d != nullptr ? std::string(name, d) : std::string(name);
}

// Code, read-only data, data, imports, resources, zeroed data, the rest,
// debugging sections last.
int rank_of(const std::string &group, uint32_t flags) {
  if (group.compare(0, 7, ".debug_") == 0) return 7;
  if (group == ".idata") return 3;
  if (group == ".rsrc") return 4;
  if ((flags & KEL_SEC_ALLOC) == 0) return 6;
  if ((flags & KEL_SEC_CODE) != 0) return 0;
  if ((flags & KEL_SEC_HAS_CONTENTS) == 0) return 5;
  if ((flags & KEL_SEC_READONLY) != 0) return 1;
  return 2;
}

struct group {
  std::string name;
  int rank = 0;
  std::vector<kel_section *> members;
};

// Output sections by group from RVA 0x1000, each on its own page; the
// sections that go nowhere are left out of the link.  False when the
// layout would exceed the bounds.
bool lay_out(kel *out, const std::vector<kel *> &inputs, kel_vma base, bool reloc_link) {
  std::vector<group> groups;
  for (kel *in : inputs)
    for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
      if ((s->flags & KEL_SEC_EXCLUDE) != 0 || s->output_section != nullptr) continue;
      if (s->alignment_power > max_power || s->size > max_bytes) return false;
      const std::string g = group_of(s->name);
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const group &x) { return x.name == g; });
      if (it == groups.end()) {
        if (groups.size() >= 64) return false;
        groups.push_back(group{g, rank_of(g, s->flags), {}});
        it = groups.end() - 1;
      }
      it->members.push_back(s);
    }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const group &a, const group &b) { return a.rank < b.rank; });
  kel_vma dot = reloc_link ? 0 : base + 0x1000;
  uint64_t total = 0;
  for (group &g : groups) {
    std::stable_sort(g.members.begin(), g.members.end(), [](kel_section *a, kel_section *b) {
      return std::strcmp(a->name, b->name) < 0;
    });
    uint32_t flags = 0;
    for (kel_section *s : g.members)
      flags |= s->flags & (KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS | KEL_SEC_CODE |
                           KEL_SEC_DATA | KEL_SEC_READONLY | KEL_SEC_DEBUGGING);
    for (kel_section *s : g.members)
      if ((s->flags & KEL_SEC_READONLY) == 0) flags &= ~uint32_t{KEL_SEC_READONLY};
    // Section names stay the caller's: this one lives in the output's pool.
    char *name = static_cast<char *>(kel_alloc(out, g.name.size() + 1));
    if (name == nullptr) return false;
    std::memcpy(name, g.name.c_str(), g.name.size() + 1);
    kel_section *os = kel_make_section_anyway_with_flags(out, name, flags);
    if (os == nullptr) return false;
    os->vma = os->lma = dot;
    kel_vma at = 0;
    for (kel_section *s : g.members) {
      const kel_vma a = kel_vma{1} << s->alignment_power;
      at = (at + a - 1) & ~(a - 1);
      s->output_section = os;
      s->output_offset = at;
      if ((s->flags & KEL_SEC_HAS_CONTENTS) != 0 && s->size != 0) {
        kel_link_order *lo = kel_new_link_order(out, os);
        if (lo == nullptr) return false;
        lo->type = kel_link_order_indirect;
        lo->offset = at;
        lo->size = s->size;
        lo->u.indirect.section = s;
      }
      at += s->size;
    }
    if (at > max_bytes) return false;
    if ((flags & KEL_SEC_HAS_CONTENTS) != 0) total += at;
    if (total > max_bytes || !kel_set_section_size(out, os, at)) return false;
    if (!reloc_link) dot = (dot + at + 0xfff) & ~kel_vma{0xfff};
  }
  for (kel *in : inputs)
    for (kel_section *s = in->first_section; s != nullptr; s = s->next)
      if (s->output_section == nullptr) s->output_section = kel_abs_section_ptr;
  return true;
}

void set_headers(kel *out, kel_vma base) {
  kel_pe_object_data *pe = kel_pe_data(out);
  if (pe == nullptr) return;
  pe_opthdr &o = pe->pe_opthdr;
  o.ImageBase = base;
  o.SectionAlignment = 0x1000;
  o.FileAlignment = 0x200;
  o.MajorSubsystemVersion = 6;
  o.MajorOperatingSystemVersion = 6;
  o.Subsystem = 3;
  o.SizeOfStackReserve = 0x100000;
  o.SizeOfStackCommit = 0x1000;
  o.SizeOfHeapReserve = 0x100000;
  o.SizeOfHeapCommit = 0x1000;
}

// The link of the fuzzed object and the members, INPUTS; whether the final
// link ran and succeeded.
bool link(kel_link_info *info, std::vector<kel *> &inputs, size_t size, bool is64) {
  kel *out = info->output;
  info->link_hash = out->target->link_hash_table_create(out);
  if (info->link_hash == nullptr) return false;
  if (!out->target->set_arch_mach(out, kel_arch_i386, is64 ? kel_mach_x86_64 : 0)) return false;
  if (!kel_section_already_linked_table_init()) return false;
  for (kel *obj : inputs) {
    *info->inputs_tail = obj;
    info->inputs_tail = &obj->link.next_input;
    obj->link.next_input = nullptr;
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      out->target->section_already_linked(obj, s, info);
    if (!out->target->link_add_symbols(obj, info)) return false;
  }
  const char *entry = is64 ? "mainCRTStartup" : "_mainCRTStartup";
  const bool reloc_link = info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE;
  kel_sym_chain root{nullptr, entry};
  if ((size & 8) != 0 && !reloc_link) {
    info->gc_keep_symbols = &root;
    info->print_removed_sections = 1;
    if (!out->target->gc_sections(out, info)) return false;
  }
  const kel_vma base = is64 ? 0x140000000 : 0x400000;
  set_headers(out, base);
  if (!lay_out(out, inputs, base, reloc_link)) return false;
  if (!reloc_link) {
    kel_link_hash_entry *e = kel_link_hash_lookup(info->link_hash, entry, false, false, true);
    if (e != nullptr && e->type == kel_link_hash_defined && e->u.def.section->output_section != nullptr)
      kel_set_start_address(out, e->u.def.value + e->u.def.section->output_offset +
                                     e->u.def.section->output_section->vma);
  }
  return out->target->final_link(out, info);
}

void link_input(const uint8_t *data, size_t size, unsigned kind) {
  memory_input in_bytes{data, size};
  kel *in = kel_fuzz::open_input(&in_bytes, "fuzz.obj", nullptr);
  if (in == nullptr) return;
  if (!kel_check_format(in, kel_format_object) || in->target->flavour != kel_flavour_coff ||
      kel_coff_data(in) == nullptr) {
    kel_close(in);
    return;
  }
  const bool is64 = std::strcmp(in->target->name, "pei-x86-64") == 0;
  if (!is64 && std::strcmp(in->target->name, "pei-i386") != 0) {
    kel_close(in);
    return;
  }
  std::vector<kel *> inputs{in};
  members &m = members_of(is64);
  for (memory_input &mi : m.inputs) {
    kel *mem = kel_test::open_memory(&mi, true, "import.lib", in->target->name);
    if (mem != nullptr && kel_check_format(mem, kel_format_object))
      inputs.push_back(mem);
    else if (mem != nullptr)
      kel_close(mem);
  }
  kel *out = kel_create("link.exe", in);
  if (out == nullptr || !kel_make_writable(out) || !kel_set_format(out, kel_format_object)) {
    if (out != nullptr) kel_close_all_done(out);
    for (kel *obj : inputs) kel_close(obj);
    return;
  }
  kel_link_info info{};
  info.output = out;
  info.output_kind = kind;
  if (kind != KEL_LINK_OUTPUT_RELOCATABLE)
    out->flags |= KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED;
  info.callbacks = &callbacks;
  info.inputs_tail = &info.inputs;
  info.keep_memory = (size & 16) != 0;
  info.traditional_format = (size & 32) != 0;
  info.strip = (size & 64) != 0 ? KEL_LINK_STRIP_DEBUGGER : KEL_LINK_STRIP_NONE;
  info.discard = (size & 128) != 0 ? KEL_LINK_DISCARD_L : KEL_LINK_DISCARD_NONE;
  info.task_link = (size & 256) != 0;
  const bool linked = link(&info, inputs, size, is64);
  kel_section_already_linked_table_free();
  if (linked) {
    // The image is written to memory.
    kel_close(out);
  } else {
    if (out->link.hash != nullptr && out->link.hash->destroy != nullptr)
      out->link.hash->destroy(out);
    out->target->close_and_cleanup(out);
    kel_close_all_done(out);
  }
  for (kel *obj : inputs) kel_close(obj);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kel_fuzz::silence_reports(true);
  link_input(data, size, (size & 4) != 0 ? KEL_LINK_OUTPUT_RELOCATABLE : KEL_LINK_OUTPUT_PDE);
  return 0;
}
