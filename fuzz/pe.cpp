// Fuzz target of the PE image reader: opens the input as an in-memory
// object over caller read operations with each PE target in turn (and with
// the default scan), recognises it as an object and as a core file, and
// reads every section's whole contents.  Half of the inputs are opened
// with a status operation (the reader knows the size), half without.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kel.h"
#include "kel/coff.h"

namespace {

struct input {
  const uint8_t *data;
  size_t size;
};

void *open_input(kel *, void *closure) { return closure; }

int64_t pread_input(kel *, void *stream, void *buf, int64_t nbytes,
                    int64_t offset) {
  const input *in = static_cast<const input *>(stream);
  if (offset < 0 || static_cast<uint64_t>(offset) >= in->size) return 0;
  const uint64_t avail = in->size - static_cast<uint64_t>(offset);
  const uint64_t n = static_cast<uint64_t>(nbytes) < avail
                         ? static_cast<uint64_t>(nbytes)
                         : avail;
  std::memcpy(buf, in->data + offset, n);
  return static_cast<int64_t>(n);
}

int stat_input(kel *, void *stream, struct stat *sb) {
  std::memset(sb, 0, sizeof *sb);
  sb->st_size = static_cast<off_t>(static_cast<const input *>(stream)->size);
  sb->st_mode = S_IFREG | 0644;
  return 0;
}

void quiet(const char *, ...) {}

void read_one(const uint8_t *data, size_t size, const char *target,
              kel_format format) {
  input in{data, size};
  kel *obj = kel_openr_iovec("fuzz.exe", target, open_input, &in, pread_input,
                              nullptr, (size & 1) != 0 ? stat_input : nullptr);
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
  static bool once = [] {
    kel_set_error_handler(quiet);
    return true;
  }();
  (void)once;
  read_one(data, size, "pei-x86-64", kel_format_object);
  read_one(data, size, "pei-i386", kel_format_object);
  read_one(data, size, "pei-x86-64", kel_format_core);
  read_one(data, size, nullptr, kel_format_object);
  return 0;
}
