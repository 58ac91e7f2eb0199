// Fuzz target of the resource-tree merge: the input is a section image of
// resource blocks laid end to end, after a header giving the section's
// relative address (4 bytes), the block count less two (1 byte, up to 4
// blocks) and the sizes of all blocks but the last (2 bytes each); the
// last block takes the rest.  The blocks are checked, parsed, merged and
// written into an output object's memory.

#include <cstdint>
#include <cstring>
#include <vector>

#include "coff/coff-internal.h"
#include "kel.h"

namespace {

void quiet(const char *, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  static const bool init = [] {
    kel_init();
    kel_set_error_handler(quiet);
    return true;
  }();
  (void)init;
  const uint32_t rva = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                       uint32_t{data[3]} << 24;
  const size_t blocks = 2 + data[4] % 3;
  size_t at = 5;
  if (size < at + 2 * (blocks - 1)) return 0;
  std::vector<uint64_t> sizes;
  const size_t header = at + 2 * (blocks - 1);
  uint64_t used = 0;
  for (size_t i = 0; i + 1 < blocks; ++i, at += 2) {
    const uint64_t s = uint64_t{data[at]} | uint64_t{data[at + 1]} << 8;
    sizes.push_back(s);
    used += s;
  }
  const uint64_t section = size - header;
  sizes.push_back(used < section ? section - used : 0);
  std::vector<uint8_t> image(data + header, data + size);

  kel *obj = kel_openw("/dev/null", "pei-x86-64");
  if (obj == nullptr) return 0;
  kel_coff::rsrc_merged out{};
  if (kel_coff::rsrc_merge(obj, image.data(), image.size(), sizes, rva, 0x200, &out) &&
      out.image != nullptr) {
    // Touch every byte written.
    volatile uint8_t sum = 0;
    for (uint64_t i = 0; i < out.size; ++i) sum = static_cast<uint8_t>(sum + out.image[i]);
  }
  kel_close_all_done(obj);
  return 0;
}
