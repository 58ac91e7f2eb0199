// Fuzz target of ELF copying: reads the input as an in-memory object,
// copies its sections, symbols, relocations and program headers into an
// in-memory ELF output of the same target through the private-data slots,
// writes it, and reads the written image back.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/common/copy-object.h"
#include "fuzz/common/fuzz-input.h"
#include "kel.h"
#include "kel/compress.h"
#include "kel/elf-backend.h"

namespace {


using kel_fuzz::kLimit;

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
    if (kel_fuzz::copy_object(in_obj, out_obj, size, buffers) && kel_make_readable(out_obj)) {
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
