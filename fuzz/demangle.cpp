// Fuzz target of the V3-ABI demangler: heap and callback entry points with
// and without type encodings and the length limits, the Java variant and
// the constructor queries.  The first byte chooses the options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "demangle/v3.h"
#include "kel/demangle.h"

namespace {

struct output_count {
  size_t total;
  size_t calls;
};

void count_output(const char *text, size_t len, void *opaque) {
  output_count *s = static_cast<output_count *>(opaque);
  if (len > 255 || text[len] != '\0') abort();
  s->total += len;
  s->calls++;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  int options = 0;
  uint8_t sel = data[0];
  if (sel & 1) options |= DEMANGLE_PARAMS;
  if (sel & 2) options |= DEMANGLE_TYPES;
  if (sel & 4) options |= DEMANGLE_NO_LIMITS;
  if (sel & 8) options |= DEMANGLE_VERBOSE;
  if (sel & 16) options |= DEMANGLE_JAVA;
  if (sel & 32) options |= DEMANGLE_RETURN_TYPE_AFTER;
  if (sel & 64) options |= DEMANGLE_NO_RETURN_TYPE;

  char *name = static_cast<char *>(malloc(size));
  memcpy(name, data + 1, size - 1);
  name[size - 1] = '\0';

  char *heap = cplus_demangle_v3(name, options);
  output_count s = {0, 0};
  int ok = cplus_demangle_v3_callback(name, options, count_output, &s);
  // Both forms agree, and output stays under the print budget.
  if ((heap != nullptr) != (ok != 0)) abort();
  if (heap != nullptr && strlen(heap) != s.total) abort();
  if (s.total > kel_demangler::print_output_budget + 256) abort();
  free(heap);

  if (sel & 128) {
    char *j = java_demangle_v3(name);
    free(j);
    (void)is_vor_v3_mangled_ctor(name);
    (void)is_vor_v3_mangled_dtor(name);
    char *d = cplus_demangle(name, options);
    free(d);
  }
  free(name);
  return 0;
}
