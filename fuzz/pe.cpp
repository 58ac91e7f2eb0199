// Fuzz target of the PE image reader and writer: opens the input as an
// in-memory object over caller read operations with each PE target in turn
// (and with the default scan), recognises it as an object and as a core
// file, and reads every section's whole contents, the symbols, every
// section's relocations and a line lookup in each section, and prints the
// symbols, the private-data report and the compressed function table into
// a null stream; then copies it into memory with its symbols and
// relocations and reads the copy back.  Half of the inputs are
// opened with a status operation (the reader knows the size), half
// without.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/common/copy-object.h"
#include "fuzz/common/fuzz-input.h"
#include "kel.h"
#include "kel/coff.h"

namespace {

using kel_fuzz::memory_input;

// The symbols, relocations, line lookups and printed reports of OBJ.
uint64_t read_tables(kel *obj, uint64_t size) {
  uint64_t total = 0;
  static FILE *null_stream = std::fopen("/dev/null", "w");
  std::vector<kel_symbol *> syms;
  const long bytes = obj->target->get_symtab_upper_bound(obj);
  if (bytes > 0 && static_cast<uint64_t>(bytes) <= (size + 1) * 64) {
    syms.resize(static_cast<size_t>(bytes) / sizeof(kel_symbol *) + 1);
    const long n = obj->target->canonicalize_symtab(obj, syms.data());
    for (long i = 0; i < n; ++i) {
      total += syms[static_cast<size_t>(i)]->value;
      if (null_stream != nullptr)
        obj->target->print_symbol(obj, null_stream, syms[static_cast<size_t>(i)],
                                  kel_print_symbol_all);
    }
  }
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
    const long rbytes = kel_get_reloc_upper_bound(obj, sec);
    if (rbytes > 0 && !syms.empty()) {
      std::vector<kel_reloc_entry *> relocs(static_cast<size_t>(rbytes) / sizeof(void *) + 1);
      const long n = kel_canonicalize_reloc(obj, sec, relocs.data(), syms.data());
      for (long i = 0; i < n; ++i) total += relocs[static_cast<size_t>(i)]->addend;
    }
    const char *file = nullptr;
    const char *func = nullptr;
    unsigned line = 0;
    if (obj->target->find_nearest_line(obj, syms.empty() ? nullptr : syms.data(), sec,
                                       sec->size / 2, &file, &func, &line, nullptr))
      total += line;
  }
  if (null_stream != nullptr) {
    obj->target->print_private_kel_data(obj, null_stream);
    _kel_pe_print_ce_compressed_pdata(obj, null_stream);
  }
  return total;
}

void read_one(const uint8_t *data, size_t size, const char *target,
              kel_format format) {
  memory_input in{data, size};
  kel *obj = kel_fuzz::open_input(&in, "fuzz.exe", target);
  if (obj == nullptr) return;
  if (kel_check_format(obj, format)) {
    uint64_t total = obj->start_address;
    for (kel_section *sec = obj->first_section; sec != nullptr;
         sec = sec->next) {
      total += std::strlen(sec->name) + sec->alignment_power + sec->vma;
      const uint64_t limit = size + (uint64_t{1} << 20);
      if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0 || sec->size == 0 ||
          sec->size > limit)
        continue;
      uint8_t *contents = nullptr;
      if (kel_get_full_section_contents(obj, sec, &contents)) {
        for (uint64_t i = 0; i < sec->size; i += 4096) total += contents[i];
        std::free(contents);
      }
    }
    if (obj->build_id != nullptr) total += obj->build_id->size;
    if (format == kel_format_object) total += read_tables(obj, size);
    if (total == 0xdeadbeef) std::abort();
  }
  kel_close(obj);
}

// Whether the layout a copy of IN_OBJ asks for stays small enough for an
// image in memory.
bool small_layout(kel *in_obj) {
  uint64_t lo = ~uint64_t{0}, hi = 0;
  for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next) {
    if (s->alignment_power > 16 || s->size > kel_fuzz::kLimit) return false;
    lo = s->vma < lo ? s->vma : lo;
    const uint64_t end = s->vma + s->size;
    if (end < s->vma) return false;
    hi = end > hi ? end : hi;
  }
  const kel_pe_object_data *pe = kel_pe_data(in_obj);
  if (pe != nullptr && pe->pe_opthdr.FileAlignment > (uint32_t{1} << 16)) return false;
  return hi <= lo || hi - lo <= kel_fuzz::kLimit;
}

// The optional header goes across first: the output's layout follows its
// alignments and image base.
void copy_optional_header(kel *in_obj, kel *out_obj) {
  kel_pe_object_data *in = kel_pe_data(in_obj), *out = kel_pe_data(out_obj);
  if (in != nullptr && out != nullptr) out->pe_opthdr = in->pe_opthdr;
}

void copy_one(const uint8_t *data, size_t size, const char *target) {
  memory_input in{data, size};
  kel *in_obj = kel_fuzz::open_input(&in, "fuzz.exe", target);
  if (in_obj == nullptr) return;
  if (!kel_check_format(in_obj, kel_format_object) || !small_layout(in_obj)) {
    kel_close(in_obj);
    return;
  }
  kel *out_obj = kel_create("copy.exe", in_obj);
  std::vector<kel_reloc_entry **> buffers;
  if (out_obj != nullptr && kel_make_writable(out_obj)) {
    if (kel_fuzz::copy_object(in_obj, out_obj, size, buffers, copy_optional_header) &&
        kel_make_readable(out_obj)) {
      read_tables(out_obj, size);
      kel_close(out_obj);
    } else {
      out_obj->target->close_and_cleanup(out_obj);
      kel_close_all_done(out_obj);
    }
  } else if (out_obj != nullptr) {
    kel_close_all_done(out_obj);
  }
  for (kel_reloc_entry **b : buffers) std::free(b);
  kel_close(in_obj);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kel_fuzz::silence_reports();
  read_one(data, size, "pei-x86-64", kel_format_object);
  read_one(data, size, "pei-i386", kel_format_object);
  read_one(data, size, "pei-x86-64", kel_format_core);
  read_one(data, size, nullptr, kel_format_object);
  copy_one(data, size, "pei-x86-64");
  copy_one(data, size, "pei-i386");
  return 0;
}
