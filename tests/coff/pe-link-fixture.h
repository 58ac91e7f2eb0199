// Links through the library API for the PE link tests: inputs of any
// format added through their own targets, input sections laid out by
// group (the part of the name before '$') into one output section per
// group from RVA 0x1000, the final link and the close; with the image's
// symbols and words read back through llvm-nm, llvm-readobj and the
// library.
#ifndef KEL_TESTS_COFF_PE_LINK_FIXTURE_H
#define KEL_TESTS_COFF_PE_LINK_FIXTURE_H

#include <cstdarg>

#include "kel/coff-link.h"
#include "support.h"

namespace pe_link_fixture {

using namespace pe_test;

// A stdio stream closed when it goes out of scope.
struct scoped_file {
  explicit scoped_file(FILE *f) : f_(f) {}
  ~scoped_file() {
    if (f_ != nullptr) std::fclose(f_);
  }
  scoped_file(const scoped_file &) = delete;
  scoped_file &operator=(const scoped_file &) = delete;
  FILE *get() const { return f_; }
  FILE *f_;
};

// What one link makes.
struct image_plan {
  const char *target;  // output vector
  kel_vma base;
  const char *entry;
  std::vector<std::string> groups{".text", ".rdata", ".data", ".bss"};
  // A relocatable link: every output section at address 0, no entry.
  bool relocatable = false;
  unsigned strip = KEL_LINK_STRIP_NONE;
  // Duplicate sections are decided as each input is added; with gc,
  // section garbage collection runs from these roots before the layout.
  bool dedupe = false;
  bool gc = false;
  std::vector<std::string> gc_roots{};
  // A DLL: no entry.  The base file, when named, receives the places of
  // the link's absolute relocations.
  bool dll = false;
  std::string base_file{};
};

// The reports made while it lives, formatted, with the object and
// section arguments (which come first) as their names.
struct formatted_reports {
  static std::vector<std::string> &lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void handler(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string rest;
    for (const char *p = fmt; *p != '\0'; ++p) {
      if (p[0] == '%' && (p[1] == 'A' || p[1] == 'B')) {
        const char *name = p[1] == 'A' ? va_arg(ap, kel_section *)->name
                                        : va_arg(ap, kel *)->filename;
        for (const char *n = name; *n != '\0'; ++n) rest += *n == '%' ? "%%" : std::string(1, *n);
        ++p;
      } else {
        rest += *p;
      }
    }
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, rest.c_str(), ap);
    va_end(ap);
    lines().push_back(buf);
  }
  formatted_reports() {
    lines().clear();
    old_ = kel_set_error_handler(handler);
  }
  ~formatted_reports() { kel_set_error_handler(old_); }
  formatted_reports(const formatted_reports &) = delete;
  formatted_reports &operator=(const formatted_reports &) = delete;
  kel_error_handler_type old_;
};

// The output section an input section goes to: the part of its name
// before '$', with the ELF read-only data among the COFF's.
inline std::string group_of(const char *name) {
  const char *d = std::strchr(name, '$');
  std::string g = d != nullptr ? std::string(name, d) : std::string(name);
  if (g.rfind(".rodata", 0) == 0) return ".rdata";
  return g;
}

inline std::vector<std::string> *link_reports = nullptr;
inline void on_undefined(kel_link_info *, const char *name, kel *, kel_section *, kel_vma, bool) {
  link_reports->push_back(std::string("undefined:") + name);
}
inline void on_overflow(kel_link_info *, kel_link_hash_entry *, const char *name, const char *, kel_vma,
                 kel *, kel_section *, kel_vma) {
  link_reports->push_back(std::string("overflow:") + (name != nullptr ? name : "?"));
}
// A definition in a duplicate section that was left out is no second
// definition.
inline void on_multiple(kel_link_info *, kel_link_hash_entry *h, kel *, kel_section *sec,
                        kel_vma) {
  if (sec != nullptr && sec->output_section == kel_abs_section_ptr) return;
  link_reports->push_back(std::string("multiple:") + h->root.string);
}

// Makes the output section NAME of OUT at VMA from MEMBERS, each at its
// alignment in their order and with a link order when it has contents,
// its flags those of the members within MASK; null on failure.
inline kel_section *place_members(kel *out, const char *name, kel_vma vma,
                                  const std::vector<kel_section *> &members, uint32_t mask) {
  uint32_t flags = 0;
  for (kel_section *s : members) flags |= s->flags & mask;
  kel_section *os = kel_make_section_with_flags(out, name, flags);
  if (os == nullptr) return nullptr;
  os->vma = os->lma = vma;
  kel_vma at = 0;
  for (kel_section *s : members) {
    const kel_vma a = kel_vma{1} << s->alignment_power;
    at = (at + a - 1) & ~(a - 1);
    s->output_section = os;
    s->output_offset = at;
    if ((s->flags & KEL_SEC_HAS_CONTENTS) != 0 && s->size != 0) {
      kel_link_order *lo = kel_new_link_order(out, os);
      if (lo == nullptr) return nullptr;
      lo->type = kel_link_order_indirect;
      lo->offset = at;
      lo->size = s->size;
      lo->u.indirect.section = s;
    }
    at += s->size;
  }
  return kel_set_section_size(out, os, at) ? os : nullptr;
}

// Links the inputs FILES (each added through its own target) into OUT,
// one output section per group from RVA 0x1000; the result of the link
// and the close.
inline bool link_mixed(const image_plan &c, const std::vector<std::string> &files,
                       const char *out_name, std::vector<std::string> &reports) {
  link_reports = &reports;
  kel_link_callbacks callbacks{};
  callbacks.undefined_symbol = on_undefined;
  callbacks.reloc_overflow = on_overflow;
  callbacks.multiple_definition = on_multiple;
  kel *out = kel_openw(path(out_name).c_str(), c.target);
  if (out == nullptr) return false;
  std::vector<kel *> inputs;
  auto finish = [&](bool ok) {
    if (out != nullptr) {
      if (out->link.hash != nullptr && out->link.hash->destroy != nullptr)
        out->link.hash->destroy(out);
      kel_close_all_done(out);
    }
    for (kel *in : inputs) kel_close(in);
    if (c.dedupe) kel_section_already_linked_table_free();
    return ok;
  };
  kel_link_info info{};
  info.output = out;
  info.callbacks = &callbacks;
  info.keep_memory = 1;
  info.strip_discarded_symbols = 1;
  info.discard = KEL_LINK_DISCARD_NONE;
  info.output_kind = c.relocatable ? KEL_LINK_OUTPUT_RELOCATABLE : KEL_LINK_OUTPUT_PDE;
  info.strip = c.strip;
  info.inputs_tail = &info.inputs;
  scoped_file base_file(c.base_file.empty() ? nullptr : std::fopen(path(c.base_file).c_str(), "wb"));
  if (!c.base_file.empty() && base_file.get() == nullptr) return finish(false);
  info.base_file = base_file.get();
  if (c.dll) info.output_kind = KEL_LINK_OUTPUT_SHARED;
  if (!kel_set_format(out, kel_format_object)) return finish(false);
  info.link_hash = out->target->link_hash_table_create(out);
  if (info.link_hash == nullptr) return finish(false);
  if (c.dedupe && !kel_section_already_linked_table_init()) return finish(false);
  std::vector<kel_sym_chain> roots(c.gc_roots.size());
  for (size_t i = 0; i < roots.size(); ++i) {
    roots[i].name = c.gc_roots[i].c_str();
    roots[i].next = i + 1 < roots.size() ? &roots[i + 1] : nullptr;
  }
  info.gc_keep_symbols = roots.empty() ? nullptr : &roots[0];
  info.print_removed_sections = c.gc;
  for (const std::string &file : files) {
    kel *in = kel_openr(path(file).c_str(), nullptr);
    if (in == nullptr) return finish(false);
    inputs.push_back(in);
    if (!kel_check_format(in, kel_format_object)) return finish(false);
    *info.inputs_tail = in;
    info.inputs_tail = &in->link.next_input;
    if (c.dedupe)
      for (kel_section *s = in->first_section; s != nullptr; s = s->next)
        out->target->section_already_linked(in, s, &info);
    if (!in->target->link_add_symbols(in, &info)) return finish(false);
  }
  if (c.gc && !out->target->gc_sections(out, &info)) return finish(false);
  const bool x64 = std::strcmp(c.target, "pei-x86-64") == 0;
  if (!out->target->set_arch_mach(out, kel_arch_i386, x64 ? kel_mach_x86_64 : 0))
    return finish(false);
  if (!c.relocatable) {
    pe_opthdr &o = kel_pe_data(out)->pe_opthdr;
    o.ImageBase = c.base;
    o.SectionAlignment = 0x1000;
    o.FileAlignment = 0x200;
    o.MajorSubsystemVersion = 6;
    o.MajorOperatingSystemVersion = 6;
    o.Subsystem = 3;
  }
  if (!c.relocatable) out->flags |= KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED;
  if (c.dll) {
    out->flags |= KEL_FLAG_DYNAMIC;
    kel_pe_data(out)->is_dll = 1;
  }
  kel_vma dot = c.relocatable ? 0 : c.base + 0x1000;
  for (const std::string &g : c.groups) {
    std::vector<kel_section *> members;
    for (kel *in : inputs)
      for (kel_section *s = in->first_section; s != nullptr; s = s->next)
        if (((s->flags & KEL_SEC_ALLOC) != 0 || g.rfind(".debug", 0) == 0) &&
            (s->flags & KEL_SEC_EXCLUDE) == 0 && s->output_section == nullptr &&
            group_of(s->name) == g)
          members.push_back(s);
    if (members.empty()) continue;
    kel_section *os = place_members(out, g.c_str(), dot, members,
                                    KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS |
                                        KEL_SEC_CODE | KEL_SEC_DATA | KEL_SEC_READONLY |
                                        KEL_SEC_DEBUGGING);
    if (os == nullptr) return finish(false);
    if (!c.relocatable) dot = (dot + os->size + 0xfff) & ~kel_vma{0xfff};
  }
  for (kel *in : inputs)
    for (kel_section *s = in->first_section; s != nullptr; s = s->next)
      if (s->output_section == nullptr) s->output_section = kel_abs_section_ptr;
  if (!c.relocatable && !c.dll) {
    kel_link_hash_entry *e = kel_link_hash_lookup(info.link_hash, c.entry, false, false, true);
    if (e == nullptr || e->type != kel_link_hash_defined) return finish(false);
    if (!kel_set_start_address(out, e->u.def.value + e->u.def.section->output_offset +
                                        e->u.def.section->output_section->vma))
      return finish(false);
  }
  if (!out->target->final_link(out, &info)) return finish(false);
  kel *done = out;
  out = nullptr;
  const bool closed = kel_close(done);
  return finish(closed);
}

// Symbol addresses and kinds by llvm-nm.
struct nm_symbol {
  uint64_t address;
  char kind;
};
inline std::map<std::string, nm_symbol> nm_of(const std::string &file) {
  std::map<std::string, nm_symbol> m;
  std::istringstream in(output_of("llvm-nm " + file));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string addr, kind, name;
    if (f >> addr >> kind >> name && addr.size() >= 8)
      m[name] = nm_symbol{std::stoull(addr, nullptr, 16), kind[0]};
  }
  return m;
}

// The SIZE-byte little-endian word at VMA of FILE.
inline uint64_t word_at(const std::string &file, uint64_t vma, unsigned size) {
  kel *obj = kel_openr(path(file).c_str(), nullptr);
  uint64_t v = ~uint64_t{0};
  if (obj != nullptr && kel_check_format(obj, kel_format_object)) {
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if (vma >= s->vma && vma + size <= s->vma + s->size) {
        uint8_t b[8];
        if (kel_get_section_contents(obj, s, b, static_cast<kel_file_ptr>(vma - s->vma), size)) {
          v = 0;
          for (int i = static_cast<int>(size) - 1; i >= 0; --i) v = v << 8 | b[i];
        }
        break;
      }
  }
  if (obj != nullptr) kel_close(obj);
  return v;
}

// The symbol records llvm-readobj --symbols prints, in table order.
struct readobj_symbol {
  std::string name, section, storage_class;
  uint64_t value = 0;
  unsigned aux_count = 0;
};
inline std::vector<readobj_symbol> readobj_symbols(const std::string &file) {
  std::vector<readobj_symbol> v;
  std::istringstream in(output_of("llvm-readobj --symbols " + file));
  std::string line;
  auto field = [](const std::string &l, const char *key, std::string &to) {
    const size_t at = l.find(key);
    if (at == std::string::npos) return false;
    to = l.substr(at + std::strlen(key));
    return true;
  };
  std::string text;
  while (std::getline(in, line)) {
    if (line.find("Symbol {") != std::string::npos) v.emplace_back();
    if (v.empty()) continue;
    if (field(line, " Name: ", text) && v.back().name.empty()) v.back().name = text;
    if (field(line, " Value: ", text)) v.back().value = std::stoull(text);
    if (field(line, " Section: ", text)) v.back().section = text;
    if (field(line, " StorageClass: ", text)) v.back().storage_class = text;
    if (field(line, " AuxSymbolCount: ", text)) v.back().aux_count = std::stoul(text);
  }
  return v;
}

// The file name of the file record whose symbol is entry INDEX of the
// image FILE's table: inline in its aux record, or in the string table
// when the record's first word is 0.
inline std::string file_record_name(const std::string &file, uint64_t index) {
  const std::vector<uint8_t> b = read_bytes(file);
  if (b.size() < 0x40) return "";
  const uint32_t coff = get<uint32_t>(b, 0x3c) + 4;
  const uint32_t symptr = get<uint32_t>(b, coff + 8), nsyms = get<uint32_t>(b, coff + 12);
  const uint64_t aux = symptr + (index + 1) * 18, strings = symptr + uint64_t{nsyms} * 18;
  if (index + 1 >= nsyms || strings > b.size()) return "";
  if (get<uint32_t>(b, aux) != 0) {
    std::string name(reinterpret_cast<const char *>(&b[aux]), 18);
    return name.substr(0, name.find('\0'));
  }
  const uint64_t at = strings + get<uint32_t>(b, aux + 4);
  if (at >= b.size()) return "";
  const char *p = reinterpret_cast<const char *>(&b[at]);
  return std::string(p, strnlen(p, b.size() - at));
}

}  // namespace pe_link_fixture

#endif

