// The two hash functions of symbol names in dynamic objects: the classic
// one of ".hash" and the one of ".gnu.hash", and the bucket counts of the
// two tables.
#include <cstring>

#include "core/heap.h"
#include "elf-link/elf-link.h"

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

namespace kel_elf_link {

size_t compute_bucket_count(kel_link_info *info, const uint32_t *hashes,
                            size_t count, bool for_bloom) {
  if (!info->optimize_hash_size) {
    // The largest listed size not above the count.
    static constexpr size_t sizes[] = {3,    17,   37,   67,   97,
                                       131,  197,  263,  521,  1031,
                                       2053, 4099, 8209, 16411, 32771};
    size_t best = 1;
    for (size_t s : sizes) {
      if (s > count) break;
      best = s;
    }
    if (for_bloom && best < 2) best = 2;
    return best;
  }

  // Search the sizes from a quarter to twice the count for the smallest
  // table whose chains are short, counting in the pages it takes.
  const kel_elf_link_hash_table *htab = elf_table(info);
  const uint64_t entry = kel_elf_get_backend_data(info->output)
                             ->size_info->sizeof_hash_entry;
  size_t minsize = count / 4;
  if (minsize == 0) minsize = 1;
  if (for_bloom && minsize < 2) minsize = 2;
  const size_t maxsize = count * 2;
  size_t best = maxsize;
  if (for_bloom && best % 32 == 0) ++best;
  kel_heap_ptr<size_t> counts(static_cast<size_t *>(
      kel_malloc2(maxsize != 0 ? maxsize : 1, sizeof(size_t))));
  if (counts == nullptr) return 0;
  const uint64_t symbols = htab != nullptr ? htab->dynamic_symbol_count : 0;
  const uint64_t per_page = entry != 0 ? 4096 / entry : 1024;
  uint64_t best_cost = UINT64_MAX;
  unsigned misses = 0;
  for (size_t s = minsize; s < maxsize; ++s) {
    if (for_bloom && s % 32 == 0) continue;
    std::memset(counts.get(), 0, s * sizeof(size_t));
    for (size_t j = 0; j < count; ++j) ++counts.get()[hashes[j] % s];
    uint64_t cost = (symbols + 2) * entry;
    for (size_t b = 0; b < s; ++b)
      cost += uint64_t(counts.get()[b]) * counts.get()[b];
    const uint64_t pages = s / per_page + 1;
    cost *= pages * pages;
    if (cost < best_cost) {
      best_cost = cost;
      best = s;
      misses = 0;
    } else if (++misses == 100) {
      break;
    }
  }
  // No symbols to hash still takes one bucket.
  return best != 0 ? best : 1;
}

}  // namespace kel_elf_link
