// Fuzz target of ELF copying: reads the input as an in-memory object,
// copies its sections, symbols, relocations and program headers into an
// in-memory ELF output of the same target through the private-data slots,
// writes it, and reads the written image back.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/common/fuzz-input.h"
#include "kel.h"
#include "kel/compress.h"
#include "kel/elf-backend.h"

namespace {


constexpr uint64_t kLimit = uint64_t{16} << 20;

// Whether the layout the input asks for stays small enough for an image
// in memory: the copy places sections at their addresses and alignments,
// and a few bytes can ask for gigabytes of file.
bool small_layout(kel *in_obj) {
  uint64_t lo = ~uint64_t{0}, hi = 0;
  for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next) {
    if (s->alignment_power > 16) return false;
    if ((s->flags & KEL_SEC_ALLOC) == 0) continue;
    lo = s->vma < lo ? s->vma : lo;
    const uint64_t end = s->vma + s->size;
    if (end < s->vma) return false;
    hi = end > hi ? end : hi;
  }
  if (hi > lo && hi - lo > kLimit) return false;
  const kel_elf_object_data *t = kel_elf_tdata(in_obj);
  for (uint32_t i = 0; i < t->ehdr.e_phnum && t->program_headers != nullptr; ++i) {
    const elf_phdr *p = &t->program_headers[i];
    if (p->p_align > (uint64_t{1} << 16) || p->p_offset > kLimit ||
        p->p_filesz > kLimit || p->p_memsz > kLimit)
      return false;
  }
  return true;
}

// Copies IN_OBJ into OUT_OBJ; false when a step refused.
bool copy(kel *in_obj, kel *out_obj, size_t input_size,
          std::vector<kel_reloc_entry **> &buffers) {
  const kel_target *ot = out_obj->target;
  if (!kel_set_format(out_obj, kel_format_object)) return false;
  kel_set_file_flags(out_obj, in_obj->flags & ot->supported_file_flags);
  kel_set_start_address(out_obj, in_obj->start_address);
  ot->set_arch_mach(out_obj, in_obj->architecture->arch,
                    in_obj->architecture->mach);

  const long bound = in_obj->target->get_symtab_upper_bound(in_obj);
  if (bound < 0 || bound > (long{64} << 20)) return false;
  std::vector<kel_symbol *> syms(static_cast<size_t>(bound) / sizeof(void *) + 1);
  const long nsyms = in_obj->target->canonicalize_symtab(in_obj, syms.data());
  if (nsyms < 0) return false;

  for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next) {
    if (s->size > kLimit) return false;
    kel_section *o = kel_make_section_anyway_with_flags(out_obj, s->name, s->flags);
    if (o == nullptr) return false;
    o->size = s->size;
    o->vma = s->vma;
    o->lma = s->lma;
    o->alignment_power = s->alignment_power;
    o->entity_size = s->entity_size;
    s->output_section = o;
    if (!ot->copy_private_section_data(in_obj, s, out_obj, o)) return false;
  }
  if (!ot->copy_private_header_data(in_obj, out_obj)) return false;

  std::vector<kel_symbol *> keep;
  for (long i = 0; i < nsyms; ++i) {
    kel_section *sec = syms[i]->section;
    if (sec != nullptr && !kel_is_std_section(sec) && !kel_is_com_section(sec) &&
        sec->output_section == nullptr)
      continue;
    ot->copy_private_symbol_data(in_obj, syms[i], out_obj, syms[i]);
    keep.push_back(syms[i]);
  }
  keep.push_back(nullptr);
  if (!kel_set_symtab(out_obj, keep.data(), static_cast<unsigned>(keep.size() - 1)))
    return false;

  for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next) {
    if ((s->flags & KEL_SEC_RELOC) == 0) continue;
    const long bytes = kel_get_reloc_upper_bound(in_obj, s);
    if (bytes < 0 || bytes > (long{64} << 20)) return false;
    auto **list = static_cast<kel_reloc_entry **>(std::malloc(bytes + sizeof(void *)));
    if (list == nullptr) return false;
    buffers.push_back(list);
    const long n = kel_canonicalize_reloc(in_obj, s, list, syms.data());
    if (n < 0) return false;
    if (n == 0)
      s->output_section->flags &= ~KEL_SEC_RELOC;
    else
      kel_set_reloc(out_obj, s->output_section, list, static_cast<unsigned>(n));
  }

  for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next) {
    kel_section *o = s->output_section;
    if ((s->flags & KEL_SEC_HAS_CONTENTS) == 0 || s->size == 0 ||
        (s->flags & KEL_SEC_GROUP) != 0)
      continue;
    if (s->size > input_size + (uint64_t{1} << 20)) return false;
    uint8_t *buf = nullptr;
    if (!kel_get_full_section_contents(in_obj, s, &buf)) return false;
    const bool ok = kel_set_section_contents(out_obj, o, buf, 0, s->size);
    std::free(buf);
    if (!ok) return false;
  }
  return ot->copy_private_kel_data(in_obj, out_obj);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kel_fuzz::silence_reports();
  kel_fuzz::memory_input in{data, size};
  kel *in_obj = kel_fuzz::open_input(&in, "fuzz.o");
  if (in_obj == nullptr) return 0;
  if (!kel_check_format(in_obj, kel_format_object) ||
      in_obj->target->flavour != kel_flavour_elf || !small_layout(in_obj)) {
    kel_close(in_obj);
    return 0;
  }
  kel *out_obj = kel_create("copy.o", in_obj);
  std::vector<kel_reloc_entry **> buffers;
  if (out_obj != nullptr && kel_make_writable(out_obj)) {
    if (copy(in_obj, out_obj, size, buffers) && kel_make_readable(out_obj)) {
      // Read the written image back.
      for (kel_section *s = out_obj->first_section; s != nullptr; s = s->next) {
        if ((s->flags & KEL_SEC_HAS_CONTENTS) == 0 || s->size == 0 ||
            s->size > kLimit)
          continue;
        uint8_t *buf = nullptr;
        if (kel_get_full_section_contents(out_obj, s, &buf)) std::free(buf);
      }
      kel_close(out_obj);
    } else {
      // Given up: the target's cleanup releases what the layout made.
      out_obj->target->close_and_cleanup(out_obj);
      kel_close_all_done(out_obj);
    }
  } else if (out_obj != nullptr) {
    kel_close_all_done(out_obj);
  }
  for (kel_reloc_entry **b : buffers) std::free(b);
  kel_close(in_obj);
  return 0;
}
