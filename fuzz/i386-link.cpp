// Fuzz target of the i386 linker: opens the input as an i386 ELF object
// (or shared object) read from memory and links it twice, into an
// in-memory i386 executable (position-dependent or a PIE by the input's
// size) and into a shared object, through the steps of
// fuzz/common/elf-link-flow.h; each output that links is written to
// memory, and everything is closed.  The relocation scan, TLS transitions,
// GOT32X relaxation, section relocation and finishing see the fuzzed
// code and relocations; a bad one must fail its link with a message,
// never touch memory outside its section or end the process.
#include <cstdint>

#include "fuzz/common/elf-link-flow.h"
#include "fuzz/common/fuzz-input.h"
#include "fuzz/common/link-callbacks.h"
#include "kel.h"

namespace {

bool add_member(kel_link_info *, kel *, const char *, kel **) { return false; }

const kel_link_callbacks callbacks = kel_fuzz::quiet_callbacks(add_member);

void link_as(const uint8_t *data, size_t size, unsigned int kind) {
  kel_fuzz::memory_input in{data, size};
  kel *obj = kel_fuzz::open_input(&in, "fuzz.o", "elf32-i386");
  if (obj == nullptr) return;
  if (!kel_check_format(obj, kel_format_object) ||
      obj->target->flavour != kel_flavour_elf) {
    kel_close(obj);
    return;
  }
  kel *out = kel_create("link.out", obj);
  if (out == nullptr || !kel_make_writable(out) ||
      !kel_set_format(out, kel_format_object)) {
    if (out != nullptr) kel_close_all_done(out);
    kel_close(obj);
    return;
  }
  kel_link_info info{};
  info.output = out;
  info.output_kind = kind;
  if (kind == KEL_LINK_OUTPUT_SHARED)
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
  info.call_nop_as_suffix = (size & 32) != 0;
  info.dynamic_undefined_weak = (size & 64) == 0;
  info.no_generated_unwind_info = (size & 128) != 0;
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kel_fuzz::silence_reports(true);
  link_as(data, size,
          (size & 2) != 0 ? KEL_LINK_OUTPUT_PIE : KEL_LINK_OUTPUT_PDE);
  link_as(data, size, KEL_LINK_OUTPUT_SHARED);
  return 0;
}
