// Internal records of the DWARF 2-4 line reader.  The records live in the
// object's pool (trivially destructible), so they go with the object; the
// section contents they point to are pool copies or mappings of the file
// (released when the object is closed), and heap blocks are used only
// while one call runs.
#ifndef KEL_LINEINFO_DWARF2_H
#define KEL_LINEINFO_DWARF2_H

#include <cstdint>
#include <type_traits>

#include "kel.h"
#include "kel/lineinfo.h"

struct dwarf2_comp_unit;
struct dwarf2_funcinfo;

struct dwarf2_arange {
  dwarf2_arange *next;
  uint64_t low;
  uint64_t high;  // exclusive; 0 in a first node means an empty list
};

struct dwarf2_attr_spec {
  uint32_t name;
  uint32_t form;
};

struct dwarf2_abbrev {
  uint32_t number;
  uint32_t tag;
  uint32_t has_children;
  uint32_t attr_count;
  dwarf2_attr_spec *attrs;
  dwarf2_abbrev *next;
};

constexpr unsigned dwarf2_abbrev_hash_size = 121;

struct dwarf2_block {
  uint32_t size;
  const uint8_t *data;
};

struct dwarf2_attribute {
  uint32_t name;
  uint32_t form;
  union {
    uint64_t val;
    int64_t sval;
    const char *str;
    dwarf2_block *blk;  // points at `block`
  } u;
  dwarf2_block block;
};

struct dwarf2_file_entry {
  const char *name;
  uint32_t dir;
  uint32_t time;
  uint32_t size;
};

struct dwarf2_line_info {
  dwarf2_line_info *prev_line;
  uint64_t address;
  const char *file_name;
  uint32_t line;
  uint32_t column;
  uint32_t discriminator;
  uint8_t op_index;
  uint8_t end_sequence;
};

struct dwarf2_line_sequence {
  uint64_t low_address;
  dwarf2_line_sequence *prev_sequence;
  dwarf2_line_info *last_line;
  dwarf2_line_info **rows;
  uint32_t row_count;
};

struct dwarf2_line_info_table {
  kel *object;
  uint32_t file_count;
  uint32_t dir_count;
  uint32_t sequence_count;
  const char *comp_dir;
  const char **dirs;          // heap while decoding, then pool
  dwarf2_file_entry *files;   // heap while decoding, then pool
  dwarf2_line_sequence *sequences;
  dwarf2_line_info *local_head;
  // Pool copy of the last file name a row was given, with the heap text it
  // was copied from, so rows of one file share a single copy.
  const char *last_file_copy;
  const char *last_file_source;
};

struct dwarf2_funcinfo {
  dwarf2_funcinfo *prev_func;
  dwarf2_funcinfo *caller;
  const char *caller_file;
  const char *file;
  uint32_t caller_line;
  uint32_t line;
  uint32_t tag;
  bool has_linkage_name;
  const char *name;
  dwarf2_arange ranges;
  kel_section *section;
};

// The choice of the symbol lookups among functions of one name: F becomes
// BEST when one of its ranges holds ADDRESS and is smaller than BEST_SIZE,
// or when nothing was chosen yet.
inline void keep_smallest_range(dwarf2_funcinfo *f, uint64_t address,
                                dwarf2_funcinfo *&best, uint64_t &best_size) {
  for (const dwarf2_arange *a = &f->ranges; a != nullptr; a = a->next)
    if (a->low <= address && address < a->high &&
        (best == nullptr || a->high - a->low < best_size)) {
      best = f;
      best_size = a->high - a->low;
    }
}

struct dwarf2_varinfo {
  dwarf2_varinfo *prev_var;
  const char *file;
  uint32_t line;
  uint32_t tag;
  const char *name;
  uint64_t address;
  kel_section *section;
  unsigned int on_stack : 1;
};

struct dwarf2_lookup_funcinfo {
  dwarf2_funcinfo *function;
  uint64_t low_address;
  uint64_t high_address;
  uint32_t creation;  // the record's place in creation order
};

struct dwarf2_stash;

struct dwarf2_comp_unit {
  dwarf2_comp_unit *next_unit;
  dwarf2_comp_unit *prev_unit;
  kel *object;
  dwarf2_arange ranges;
  const char *name;
  dwarf2_abbrev **abbrevs;
  uint32_t language;
  uint32_t error;
  const char *comp_dir;
  uint32_t has_line_table;
  uint64_t unit_start;    // offsets into the stash's info buffer
  uint64_t section_start;
  uint64_t line_offset;
  uint64_t first_child;
  uint64_t unit_end;
  dwarf2_line_info_table *line_table;
  dwarf2_funcinfo *functions;
  dwarf2_lookup_funcinfo *function_lookup;
  uint32_t function_count;
  dwarf2_varinfo *variables;
  dwarf2_stash *stash;
  uint32_t version;
  uint8_t address_size;
  uint8_t offset_size;
  uint64_t base_address;
  uint32_t hashed;
  // Creation order.
  uint32_t serial;
  // The sequences of the line program have been added to `ranges`.
  uint8_t ranges_widened;
  // A unit of the alternate file's .debug_info (its offsets count in
  // the stash's alt_info_buffer), with the offset of its abbreviations,
  // read when an entry of it is first decoded.
  uint8_t in_alt;
  uint64_t abbrev_offset;
  // The full names of the line table's files, made on first use.
  const char **file_names;
};

// One range of one unit in the stash's address index, sorted by `low`;
// `max_high` is the highest `high` of this entry and all before it.
struct dwarf2_unit_range {
  uint64_t low;
  uint64_t high;
  uint64_t max_high;
  dwarf2_comp_unit *unit;
};

// A debugging section mapped from the file instead of copied: the
// mapping to release when the object is closed.
struct dwarf2_mapping {
  void *base;
  uint64_t length;
};

constexpr unsigned dwarf2_max_mappings = 12;

struct dwarf2_placed_section {
  kel_section *section;
  uint64_t address;
};

// A name table: a chained hash table in the object's pool whose entries
// list the records of one name, newest first.  Keys are the records' own
// name texts.
struct dwarf2_info_list_node {
  dwarf2_info_list_node *next;
  void *info;
};

struct dwarf2_info_hash_entry {
  dwarf2_info_hash_entry *next;
  const char *key;
  uint64_t hash;
  dwarf2_info_list_node *head;
};

struct dwarf2_info_hash_table {
  kel *object;
  dwarf2_info_hash_entry **buckets;
  uint64_t bucket_count;  // a power of two
  uint64_t entry_count;
};

struct dwarf2_stash {
  dwarf2_comp_unit *all_units;
  dwarf2_comp_unit *last_unit;
  const kel_debug_section_names *section_names;
  // The loaded .debug_info data is addressed by offsets into info_buffer.
  uint64_t info_ptr;
  uint64_t info_end;
  bool have_info;
  kel *debug_object;
  kel_section *info_section;
  uint64_t info_section_start;
  kel *alt_object;
  uint8_t *alt_str_buffer;
  uint64_t alt_str_size;
  uint8_t *alt_info_buffer;
  uint64_t alt_info_size;
  // The alternate file's abbreviations, and its units found so far (in
  // file order, up to alt_next_unit).
  uint8_t *alt_abbrev_buffer;
  uint64_t alt_abbrev_size;
  dwarf2_comp_unit **alt_units;
  uint32_t alt_unit_count;
  uint32_t alt_unit_capacity;
  uint64_t alt_next_unit;
  uint8_t *info_buffer;
  kel_symbol **symbols;
  uint8_t *abbrev_buffer;
  uint64_t abbrev_size;
  uint8_t *line_buffer;
  uint64_t line_size;
  uint8_t *str_buffer;
  uint64_t str_size;
  uint8_t *ranges_buffer;
  uint64_t ranges_size;
  dwarf2_funcinfo *inliner_chain;
  uint64_t *section_addresses;
  uint32_t section_address_count;
  int32_t placed_count;
  dwarf2_placed_section *placed_sections;
  int32_t by_symbol_lookups;
  dwarf2_info_hash_table *function_names;
  dwarf2_info_hash_table *variable_names;
  dwarf2_comp_unit *hashed_units_head;
  int32_t name_table_state;
  bool close_debug_object;
  // Every unit has been read and its ranges widened by its line program,
  // so that each answer depends on the whole of the data, never on what
  // was asked before.
  bool units_prepared;
  // The sections mapped from files.  They stay mapped while the object is
  // open (also when the stash is rebuilt, as texts handed out point into
  // them).
  dwarf2_mapping mappings[dwarf2_max_mappings];
  uint32_t mapping_count;
  uint32_t unit_count;
  // Address index of the units, built once they are prepared.
  dwarf2_unit_range *unit_index;
  uint64_t unit_index_count;
};

static_assert(std::is_trivially_destructible_v<dwarf2_stash>);
static_assert(std::is_trivially_destructible_v<dwarf2_comp_unit>);

// Loads the whole contents of SEC (decompressed; relocated in a
// relocatable object) into a block of the object's pool.
bool dwarf_load_section(kel *obj, kel_section *sec, kel_symbol **symbols,
                        uint8_t **contents, uint64_t *size);

// Internal entry points shared with the tests.
bool dwarf2_arange_add(kel *object, dwarf2_arange *first, uint64_t low,
                       uint64_t high);

#endif  // KEL_LINEINFO_DWARF2_H
