// Fuzz target of the archive reader: opens the input as an in-memory
// archive over caller read operations, recognises it as an archive, walks
// its symbol map, and for every member opens it, recognises it as an
// object, walks its sections and reads its symbols and relocations.  The
// members and map entries visited per input are bounded.  Half of the
// inputs are opened with a status operation and half without one (the
// reader then knows no size and finds the ends of what it reads by
// reading), chosen by the input's length.
//
// Thin archives name their members as files on disk, which an in-memory
// input must not reach: inputs with the thin magic are skipped.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/common/fuzz-input.h"
#include "kel.h"
#include "kel/archive.h"

namespace {

constexpr int max_members = 64;
constexpr int64_t max_map_entries = 256;
// Arrays sized by the readers' upper bounds stay within this.
constexpr long max_array_bytes = long{16} << 20;

using kel_fuzz::memory_input;

// Reads the member's symbol table and the relocations of every section;
// returns a checksum so that nothing read is optimised away.
uint64_t read_member(kel *m) {
  uint64_t total = 0;
  for (kel_section *sec = m->first_section; sec != nullptr; sec = sec->next)
    total += std::strlen(sec->name) + sec->alignment_power;
  const kel_target *t = m->target;
  const long bytes = t->get_symtab_upper_bound(m);
  kel_symbol **syms = nullptr;
  if (bytes > 0 && bytes <= max_array_bytes) {
    syms = static_cast<kel_symbol **>(std::malloc(bytes));
    if (syms != nullptr) {
      const long n = t->canonicalize_symtab(m, syms);
      for (long i = 0; i < n; ++i) {
        kel_symbol_info_record info;
        t->get_symbol_info(m, syms[i], &info);
        total += static_cast<unsigned char>(info.class_letter);
      }
      if (n < 0) {
        std::free(syms);
        syms = nullptr;
      }
    }
  }
  for (kel_section *sec = m->first_section; sec != nullptr; sec = sec->next) {
    const long rbytes = kel_get_reloc_upper_bound(m, sec);
    if (rbytes <= 0 || rbytes > max_array_bytes) continue;
    auto **relocs = static_cast<kel_reloc_entry **>(std::malloc(rbytes));
    if (relocs == nullptr) continue;
    const long n = kel_canonicalize_reloc(m, sec, relocs, syms);
    for (long i = 0; i < n; ++i) total += relocs[i]->address;
    std::free(relocs);
  }
  std::free(syms);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kel_fuzz::silence_reports();
  if (size >= 8 && std::memcmp(data, "!<thin>\n", 8) == 0) return 0;
  memory_input in{data, size};
  kel *archive = kel_test::open_memory(&in, (size & 1) != 0, "fuzz.a");
  if (archive == nullptr) return 0;
  uint64_t total = 0;
  if (kel_check_format(archive, kel_format_archive)) {
    // The symbol map: each entry's defining member (cached by position).
    if (archive->has_symbol_map) {
      kel_map_symbol *entry = nullptr;
      for (int64_t i = kel_get_next_mapent(archive, -1, &entry);
           i >= 0 && i < max_map_entries;
           i = kel_get_next_mapent(archive, i, &entry)) {
        total += std::strlen(entry->name);
        if (kel *m = _kel_get_elt_at_filepos(archive, entry->member_pos))
          total += m->member_data != nullptr ? m->member_data->data_size : 0;
      }
    }
    // Every member; each is closed once the next is open.
    kel *prev = nullptr;
    for (int count = 0; count < max_members; ++count) {
      kel *m = kel_openr_next_archived_file(archive, prev);
      if (prev != nullptr && prev != m) kel_close(prev);
      prev = m;
      if (m == nullptr) break;
      struct stat st;
      if (m->target->stat_arch_elt(m, &st) == 0) total += st.st_size;
      if (kel_check_format(m, kel_format_object)) total += read_member(m);
    }
    if (prev != nullptr) kel_close(prev);
  }
  if (total == 0xdeadbeef) std::abort();
  kel_close(archive);
  return 0;
}
