// Fuzz target of the ELF linker: opens the input as an x86-64 ELF object
// (or shared object) read from memory and links it into an in-memory
// x86-64 ELF output, a position-dependent executable, a PIE or a shared
// library by the input's size: the symbols are added through the output's
// link hash table, once-only sections decided and commons placed, merged
// sections merged, every input section name given one output section,
// the dynamic sections and dynamic symbols sized, exception frames edited,
// addresses assigned, segments planned and the final link run (the steps
// of fuzz/common/elf-link-flow.h); the output is then written to memory and
// everything closed.
#include <cstdint>

#include "fuzz/common/elf-link-flow.h"
#include "fuzz/common/fuzz-input.h"
#include "fuzz/common/link-callbacks.h"
#include "kel.h"

namespace {

bool add_member(kel_link_info *, kel *, const char *, kel **) { return false; }

const kel_link_callbacks callbacks = kel_fuzz::quiet_callbacks(add_member);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kel_fuzz::silence_reports(true);
  kel_fuzz::memory_input in{data, size};
  kel *obj = kel_fuzz::open_input(&in, "fuzz.o", "elf64-x86-64");
  if (obj == nullptr) return 0;
  if (!kel_check_format(obj, kel_format_object) ||
      obj->target->flavour != kel_flavour_elf) {
    kel_close(obj);
    return 0;
  }
  kel *out = kel_create("link.out", obj);
  if (out == nullptr || !kel_make_writable(out) ||
      !kel_set_format(out, kel_format_object)) {
    if (out != nullptr) kel_close_all_done(out);
    kel_close(obj);
    return 0;
  }
  static const unsigned kinds[] = {KEL_LINK_OUTPUT_PDE, KEL_LINK_OUTPUT_PIE,
                                   KEL_LINK_OUTPUT_SHARED};
  kel_link_info info{};
  info.output = out;
  info.output_kind = kinds[(size >> 1) % 3];
  if (info.output_kind == KEL_LINK_OUTPUT_SHARED)
    out->flags |= KEL_FLAG_DYNAMIC | KEL_FLAG_DEMAND_PAGED;
  else
    out->flags |= KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED;
  info.callbacks = &callbacks;
  info.inputs_tail = &info.inputs;
  info.emit_sysv_hash = (size & 16) == 0;
  info.emit_bloom_hash = 1;
  info.make_relro_segment = 1;
  info.keep_memory = 1;
  info.call_nop_byte = 0x67;
  info.dynamic_undefined_weak = 1;
  info.unresolved_in_objects = 1;
  info.unresolved_in_shared_libs = 1;
  info.init_function_name = "_init";
  info.fini_function_name = "_fini";
  const bool linked = kel_fuzz::elf_link_flow::link(&info, obj, size);
  kel_section_already_linked_table_free();
  if (linked) {
    // The image is written to memory.
    kel_close(out);
  } else {
    if (out->link.hash != nullptr && out->link.hash->destroy != nullptr)
      out->link.hash->destroy(out);
    // Given up: the target's cleanup releases what the layout made.
    out->target->close_and_cleanup(out);
    kel_close_all_done(out);
  }
  kel_close(obj);
  return 0;
}
