// Fuzz target of the PE image reader: opens the input as an in-memory
// object over caller read operations with each PE target in turn (and with
// the default scan), recognises it as an object and as a core file, and
// reads every section's whole contents.  Half of the inputs are opened
// with a status operation (the reader knows the size), half without.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/common/fuzz-input.h"
#include "kel.h"
#include "kel/coff.h"

namespace {

using kel_fuzz::memory_input;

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
    if (total == 0xdeadbeef) std::abort();
  }
  kel_close(obj);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kel_fuzz::silence_reports();
  read_one(data, size, "pei-x86-64", kel_format_object);
  read_one(data, size, "pei-i386", kel_format_object);
  read_one(data, size, "pei-x86-64", kel_format_core);
  read_one(data, size, nullptr, kel_format_object);
  return 0;
}
