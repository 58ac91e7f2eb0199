// Fuzz target of the a.out reader and linker: opens the input in memory as
// an i386 Linux a.out object, recognises it, reads every section's
// contents, the symbols, the relocations of every section and answers line
// lookups across the text; then links it alone into an a.out output
// thrown away (a final or a relocatable link, by the input's last byte),
// with its sections placed by name and the fixup table sized.  Half of the
// inputs are opened with a status operation (the reader knows the size),
// half without.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/common/fuzz-input.h"
#include "fuzz/common/link-callbacks.h"
#include "kel.h"
#include "kel/aout.h"

namespace {

using kel_fuzz::memory_input;

void quiet(const char *, ...) {}
void quiet_assert(const char *, const char *, const char *, int) {}

uint64_t read_everything(kel *obj, size_t size) {
  uint64_t total = 0;
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
    if (sec->size == 0 || sec->size > size) continue;
    uint8_t *contents = nullptr;
    if (kel_malloc_and_get_section(obj, sec, &contents)) {
      for (uint64_t i = 0; i < sec->size; i += 64) total += contents[i];
      std::free(contents);
    }
  }
  const long bytes = obj->target->get_symtab_upper_bound(obj);
  if (bytes <= 0 || bytes > (long{64} << 20)) return total;
  auto **syms = static_cast<kel_symbol **>(std::malloc(bytes));
  if (syms == nullptr) return total;
  const long n = obj->target->canonicalize_symtab(obj, syms);
  for (long i = 0; i < n; ++i) {
    kel_symbol_info_record info;
    obj->target->get_symbol_info(obj, syms[i], &info);
    total += info.value + static_cast<unsigned char>(info.class_letter);
  }
  for (kel_section *sec = obj->first_section; n >= 0 && sec != nullptr; sec = sec->next) {
    const long rb = kel_get_reloc_upper_bound(obj, sec);
    if (rb > 0 && rb <= (long{64} << 20)) {
      auto **rel = static_cast<kel_reloc_entry **>(std::malloc(rb));
      if (rel != nullptr) {
        const long rn = kel_canonicalize_reloc(obj, sec, rel, syms);
        for (long i = 0; i < rn; ++i) total += rel[i]->address + rel[i]->addend;
        std::free(rel);
      }
    }
    for (kel_vma off = 0; off < sec->size && off < 4096; off += 37) {
      const char *file = nullptr, *func = nullptr;
      unsigned line = 0;
      if (obj->target->find_nearest_line(obj, n >= 0 ? syms : nullptr, sec, off, &file, &func,
                                         &line, nullptr))
        total += line + (file != nullptr ? std::strlen(file) : 0) +
                 (func != nullptr ? std::strlen(func) : 0);
    }
  }
  std::free(syms);
  return total;
}

bool add_member(kel_link_info *, kel *, const char *, kel **) { return true; }

const kel_link_callbacks callbacks = kel_fuzz::quiet_callbacks(add_member);

// The output section an input section goes to: text, data (with the fixup
// table) or bss (with the commons); null for the rest.
kel_section *output_for(kel *out, const kel_section *sec) {
  const char *name = nullptr;
  if (std::strcmp(sec->name, ".text") == 0)
    name = ".text";
  else if (std::strcmp(sec->name, ".data") == 0 || std::strcmp(sec->name, ".linux-dynamic") == 0)
    name = ".data";
  else if (std::strcmp(sec->name, ".bss") == 0 || std::strcmp(sec->name, "COMMON") == 0)
    name = ".bss";
  if (name == nullptr) return nullptr;
  kel_section *o = kel_get_section_by_name(out, name);
  if (o == nullptr)
    o = kel_make_section_with_flags(out, name,
                                    std::strcmp(name, ".bss") == 0
                                        ? KEL_SEC_ALLOC
                                        : KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS);
  return o;
}

void link_alone(kel *obj, bool relocatable) {
  kel *out = kel_openw("/dev/null", "a.out-i386-linux");
  if (out == nullptr || !kel_set_format(out, kel_format_object)) {
    if (out != nullptr) kel_close_all_done(out);
    return;
  }
  kel_link_info info{};
  info.output = out;
  info.callbacks = &callbacks;
  info.output_kind = relocatable ? KEL_LINK_OUTPUT_RELOCATABLE : KEL_LINK_OUTPUT_PDE;
  info.inputs = obj;
  obj->link.next_input = nullptr;
  info.inputs_tail = &obj->link.next_input;
  info.link_hash = out->target->link_hash_table_create(out);
  if (info.link_hash == nullptr) {
    kel_close_all_done(out);
    return;
  }
  if (obj->target->link_add_symbols(obj, &info) &&
      kel_i386linux_size_dynamic_sections(out, &info)) {
    kel_link_hash_traverse(info.link_hash, kel_fuzz::define_common, &info);
    bool fits = true;
    for (kel_section *s = obj->first_section; s != nullptr && fits; s = s->next) {
      if ((s->flags & KEL_SEC_ALLOC) == 0) continue;
      kel_section *o = output_for(out, s);
      if (o == nullptr) continue;
      const uint64_t a = s->alignment_power < 16 ? uint64_t{1} << s->alignment_power : 1;
      const uint64_t at = (o->size + a - 1) & ~(a - 1);
      if (s->size > (uint64_t{1} << 32) || at + s->size > (uint64_t{1} << 32)) {
        fits = false;
        break;
      }
      s->output_section = o;
      s->output_offset = at;
      if ((s->flags & KEL_SEC_HAS_CONTENTS) != 0 && s->size != 0) {
        kel_link_order *lo = kel_new_link_order(out, o);
        if (lo == nullptr) {
          fits = false;
          break;
        }
        lo->type = kel_link_order_indirect;
        lo->offset = at;
        lo->size = s->size;
        lo->u.indirect.section = s;
      }
      fits = kel_set_section_size(out, o, at + s->size);
    }
    if (fits) out->target->final_link(out, &info);
  }
  if (out->link.hash != nullptr) out->link.hash->destroy(out);
  kel_close_all_done(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    kel_set_error_handler(quiet);
    kel_set_assert_handler(quiet_assert);
    return true;
  }();
  (void)once;
  uint64_t total = 0;
  memory_input in{data, size};
  kel *obj = kel_fuzz::open_input(&in, "fuzz.aout", "a.out-i386-linux");
  if (obj != nullptr) {
    if (kel_check_format(obj, kel_format_object) && obj->target->flavour == kel_flavour_aout) {
      total += read_everything(obj, size);
      link_alone(obj, size != 0 && (data[size - 1] & 1) != 0);
    }
    kel_close(obj);
  }
  if (total == 0xdeadbeef) std::abort();
  return 0;
}
