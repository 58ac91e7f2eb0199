// The two hash functions of symbol names in dynamic objects: the classic
// one of ".hash" and the one of ".gnu.hash".
#include "kel/elf-link.h"

extern "C" {

KEL_API uint32_t kel_elf_hash(const char *name) {
  uint32_t h = 0;
  if (name == nullptr) return h;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
       *p != 0; ++p) {
    h = (h << 4) + *p;
    const uint32_t g = h & 0xf0000000u;
    if (g != 0) {
      h ^= g >> 24;
      h ^= g;
    }
  }
  return h;
}

KEL_API uint32_t kel_elf_vor_hash(const char *name) {
  uint32_t h = 5381;
  if (name == nullptr) return h;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
       *p != 0; ++p)
    h = h * 33 + *p;
  return h;
}

}  // extern "C"
