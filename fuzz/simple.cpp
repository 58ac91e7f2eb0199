// Fuzz target of the simple formats: opens the input in memory once with
// each simple target named, recognises it, reads every section's contents
// and the symbol table.  Half of the inputs are opened with a status
// operation (the reader knows the size), half without (the reader must not
// trust counts that the input cannot back).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/common/fuzz-input.h"
#include "kel.h"

namespace {

using kel_fuzz::memory_input;

constexpr const char *targets[] = {"srec", "symbolsrec", "tekhex", "ihex", "binary",
                                   "verilog"};

uint64_t read_everything(kel *obj, size_t size) {
  uint64_t total = 0;
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
    total += std::strlen(sec->name) + sec->vma;
    // Tektronix sections are sized by their records, not by the input;
    // the limit keeps the run within the fuzzer's memory.
    if (sec->size == 0 || sec->size > size + (uint64_t{1} << 20)) continue;
    uint8_t *contents = nullptr;
    if (kel_malloc_and_get_section(obj, sec, &contents)) {
      for (uint64_t i = 0; i < sec->size; i += 64) total += contents[i];
      std::free(contents);
    }
  }
  const long bytes = obj->target->get_symtab_upper_bound(obj);
  if (bytes > 0 && bytes <= (long{64} << 20)) {
    auto **syms = static_cast<kel_symbol **>(std::malloc(bytes));
    if (syms != nullptr) {
      const long n = obj->target->canonicalize_symtab(obj, syms);
      for (long i = 0; i < n; ++i) {
        kel_symbol_info_record info;
        obj->target->get_symbol_info(obj, syms[i], &info);
        total += info.value + static_cast<unsigned char>(info.class_letter);
      }
      std::free(syms);
    }
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kel_fuzz::silence_reports(true);
  uint64_t total = 0;
  for (const char *target : targets) {
    memory_input in{data, size};
    kel *obj = kel_fuzz::open_input(&in, "fuzz.txt", target);
    if (obj == nullptr) continue;
    if (kel_check_format(obj, kel_format_object)) total += read_everything(obj, size);
    kel_close(obj);
  }
  if (total == 0xdeadbeef) std::abort();
  return 0;
}
