// The hash of the string hash table, computed in steps.
//
// A name's hash is the state after its bytes, finished with its length.
// A caller that looks up several names sharing a beginning ("NAME",
// "NAME@V", "NAME@@V") hashes the beginning once and goes on from its
// state; kel_hash_lookup_hashed then takes the finished hash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/types.h"

// What a byte C adds to the state: C + (C << 17), read from a table (one
// addition from memory per byte instead of a shift and an or).
struct kel_hash_byte_terms {
  uint64_t term[256];
};
inline constexpr kel_hash_byte_terms kel_hash_terms = [] {
  kel_hash_byte_terms t{};
  for (uint64_t c = 0; c < 256; ++c) t.term[c] = c + (c << 17);
  return t;
}();

// The state after the N bytes at S, going on from STATE (0 at the start).
inline uint64_t kel_hash_step(uint64_t state, const char *s, size_t n) {
  const auto *p = reinterpret_cast<const unsigned char *>(s);
  const uint64_t *term = kel_hash_terms.term;
  // Four bytes a round keep the loop's own work off most of them.
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    state += term[p[i]];
    state ^= state >> 2;
    state += term[p[i + 1]];
    state ^= state >> 2;
    state += term[p[i + 2]];
    state ^= state >> 2;
    state += term[p[i + 3]];
    state ^= state >> 2;
  }
  for (; i < n; ++i) {
    state += term[p[i]];
    state ^= state >> 2;
  }
  return state;
}

// The hash of a name of LENGTH bytes whose state is STATE.
inline uint64_t kel_hash_finish(uint64_t state, size_t length) {
  const uint32_t len32 = static_cast<uint32_t>(length);
  state += static_cast<uint32_t>(len32 + (len32 << 17));
  state ^= state >> 2;
  return state;
}

// kel_hash_lookup of KEY, whose length is LENGTH and hash HASH (as
// kel_hash_finish gives it).
kel_hash_entry *kel_hash_lookup_hashed(kel_hash_table *table, const char *key,
                                       size_t length, uint64_t hash,
                                       bool create, bool copy);
