// Line programs of the DWARF 2-4 line reader: decoding a unit's program
// into address-sorted sequences of rows (or only following its addresses,
// to widen the unit's ranges), the full names of its files, and the row
// that covers an address.

#include "lineinfo/dwarf2-internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "core/heap.h"

namespace kel_lineinfo {

// ---- Line programs ----

char *concat_filename(const dwarf2_line_info_table *table, uint64_t file) {
  // File numbers start at 1, so file 0 wraps to the largest uint64_t and fails the same test as a
  // number past the table. Only a nonzero bad number is reported. Every non-null result, the
  // placeholder too, is a heap string that the caller must free.
  if (table == nullptr || file - 1 >= table->file_count) {
    if (file != 0)
      _kel_report("Dwarf Error: mangled line number section (bad file number).");
    return kel_heap_strdup("<unknown>");
  }
  const dwarf2_file_entry &entry = table->files[file - 1];
  const char *name = entry.name != nullptr ? entry.name : "";
  if (name[0] == '/') return kel_heap_strdup(name);
  const char *subdir = nullptr;
  // Directory numbers also start at 1. Number 0 or one out of range leaves subdir null, and the
  // name is then taken relative to the compilation directory.
  if (entry.dir >= 1 && entry.dir <= table->dir_count && table->dirs != nullptr)
    subdir = table->dirs[entry.dir - 1];
  const char *dir = nullptr;
  // An absolute subdirectory stands on its own, so comp_dir is left out. With comp_dir "/src",
  // subdirectory "lib" and name "a.c" the result is "/src/lib/a.c"; with subdirectory "/inc" it is
  // "/inc/a.c".
  if (subdir == nullptr || subdir[0] != '/') dir = table->comp_dir;
  // With no compilation directory, or an absolute subdirectory, the subdirectory moves into the
  // leading place, so the code below needs to handle only one optional middle part.
  if (dir == nullptr) {
    dir = subdir;
    subdir = nullptr;
  }
  if (dir == nullptr) return kel_heap_strdup(name);
  const size_t dl = std::strlen(dir), nl = std::strlen(name);
  const size_t sl = subdir != nullptr ? std::strlen(subdir) : 0;
  // The 3 extra bytes are two slashes and the terminating NUL; without a middle part one byte
  // stays unused.
  char *out = static_cast<char *>(kel_malloc(dl + sl + nl + 3));
  if (out == nullptr) return nullptr;
  char *p = out;
  std::memcpy(p, dir, dl);
  p += dl;
  *p++ = '/';
  if (subdir != nullptr) {
    std::memcpy(p, subdir, sl);
    p += sl;
    *p++ = '/';
  }
  std::memcpy(p, name, nl + 1);
  return out;
}

// Row A sorts after row B.
static bool new_line_sorts_after(const dwarf2_line_info *a, const dwarf2_line_info *b) {
  // The order is address, then op_index. At an equal position an end row sorts before an ordinary
  // one, since a smaller end_sequence counts as later.
  return a->address > b->address ||
         (a->address == b->address &&
          (a->op_index > b->op_index ||
           (a->op_index == b->op_index && a->end_sequence < b->end_sequence)));
}

// FILE_NAME is already a pool text (or null).
static bool add_line_info(dwarf2_line_info_table *table, uint64_t address,
                   uint8_t op_index, const char *file_name, uint32_t line,
                   uint32_t column, uint32_t discriminator, int end_sequence) {
  // Rows come from the object's pool and are not freed one by one, so a row that is replaced or
  // belongs to a failed decode simply stays there.
  auto *info = static_cast<dwarf2_line_info *>(
      kel_alloc(table->object, sizeof(dwarf2_line_info)));
  if (info == nullptr) return false;
  info->prev_line = nullptr;
  info->address = address;
  info->op_index = op_index;
  info->line = line;
  info->column = column;
  info->discriminator = discriminator;
  info->end_sequence = static_cast<uint8_t>(end_sequence);
  info->file_name = file_name;

  dwarf2_line_sequence *seq = table->sequences;
  dwarf2_line_info *last = seq != nullptr ? seq->last_line : nullptr;
  // A row at the same position and of the same kind as the newest one replaces it, so the last row
  // emitted for an address wins. local_head must follow, or it would point at a row no longer in
  // the list.
  if (last != nullptr && last->address == address &&
      last->op_index == op_index && last->end_sequence == end_sequence) {
    info->prev_line = last->prev_line;
    seq->last_line = info;
    if (table->local_head == last) table->local_head = info;
    return true;
  }
  // The first row of the table, or the first after an end row, opens a new sequence. A sequence is
  // created with its last_line set, so last is not null whenever seq is not null.
  if (seq == nullptr || last->end_sequence) {
    auto *s = static_cast<dwarf2_line_sequence *>(
        kel_malloc(sizeof(dwarf2_line_sequence)));
    if (s == nullptr) return false;
    s->low_address = address;
    s->prev_sequence = table->sequences;
    s->last_line = info;
    s->rows = nullptr;
    s->row_count = 0;
    table->sequences = s;
    ++table->sequence_count;
    table->local_head = info;
    return true;
  }
  // The usual case: addresses rise, and the row is appended in constant time. The list runs
  // backwards, from last_line through prev_line to the lowest row.
  if (new_line_sorts_after(info, last)) {
    info->prev_line = last;
    seq->last_line = info;
    if (table->local_head == nullptr) table->local_head = info;
    return true;
  }
  // For a row out of order, local_head remembers the row before which the previous such insertion
  // was made. A run of rising addresses that belongs in the same gap then goes in without a walk.
  dwarf2_line_info *head = table->local_head;
  if (head != nullptr && !new_line_sorts_after(info, head) &&
      (head->prev_line == nullptr || new_line_sorts_after(info, head->prev_line))) {
    info->prev_line = head->prev_line;
    head->prev_line = info;
  } else {
    // Walks down from the newest row to the one the new row must directly precede. With rows 0x10,
    // 0x20, 0x30 and a new 0x18, upper stops at 0x20 and becomes local_head; a following 0x1c then
    // fits just before 0x20 at once. A row lower than all others stops at the first row, whose
    // prev_line is null.
    dwarf2_line_info *upper = last;
    while (upper->prev_line != nullptr &&
           !(!new_line_sorts_after(info, upper) &&
             new_line_sorts_after(info, upper->prev_line)))
      upper = upper->prev_line;
    info->prev_line = upper->prev_line;
    upper->prev_line = info;
    table->local_head = upper;
  }
  // Only an insertion out of order can lower the start of the sequence; an appended row lies at or
  // above it.
  if (address < seq->low_address) seq->low_address = address;
  return true;
}

// Releases what decoding holds on the heap: the sequence nodes, and the file and directory arrays.
// It must not run while sequences points at the sorted pool array, since each node is passed to
// free. The table and its rows belong to the pool and stay.
static void free_line_lists(dwarf2_line_info_table *table) {
  // While decoding, `sequences` is a heap list.
  for (dwarf2_line_sequence *s = table->sequences; s != nullptr;) {
    dwarf2_line_sequence *prev = s->prev_sequence;
    std::free(s);
    s = prev;
  }
  table->sequences = nullptr;
  table->sequence_count = 0;
  std::free(table->files);
  table->files = nullptr;
  std::free(table->dirs);
  table->dirs = nullptr;
  table->file_count = table->dir_count = 0;
}

// Orders by start address and, for equal starts, puts the sequence reaching furthest first. The
// overlap pass in sort_line_sequences then keeps the widest one and drops the others as already
// covered.
static bool compare_sequences_less(const dwarf2_line_sequence &a,
                            const dwarf2_line_sequence &b) {
  if (a.low_address != b.low_address) return a.low_address < b.low_address;
  if (a.last_line->address != b.last_line->address)
    return a.last_line->address > b.last_line->address;
  return a.last_line->op_index > b.last_line->op_index;
}

// Turns the heap list of sequences into a sorted pool array without overlaps, which the binary
// search of the lookup relies on. If the array cannot be allocated, the list is left whole for
// free_line_lists.
static bool sort_line_sequences(dwarf2_line_info_table *table) {
  if (table->sequence_count == 0) return true;
  auto *array = static_cast<dwarf2_line_sequence *>(kel_alloc(
      table->object, uint64_t{table->sequence_count} * sizeof(dwarf2_line_sequence)));
  if (array == nullptr) return false;
  uint32_t n = 0;
  for (dwarf2_line_sequence *s = table->sequences; s != nullptr;) {
    dwarf2_line_sequence *prev = s->prev_sequence;
    KEL_ASSERT(n < table->sequence_count);
    if (n < table->sequence_count) {
      array[n].low_address = s->low_address;
      array[n].prev_sequence = nullptr;
      array[n].last_line = s->last_line;
      array[n].rows = nullptr;
      array[n].row_count = 0;
      ++n;
    }
    // Each node is freed once copied; its last_line points to pool rows, which live on.
    std::free(s);
    s = prev;
  }
  KEL_ASSERT(n == table->sequence_count);
  table->sequences = nullptr;
  std::stable_sort(array, array + n, compare_sequences_less);
  // Compacts the array in place, with last_high as the end of the range covered so far. Given
  // 0x100-0x180, 0x100-0x140 and 0x160-0x200, the second is dropped because it ends within the
  // first, and the third is cut to start at 0x180, leaving two. Cutting changes only low_address;
  // the rows below it stay in the list.
  uint32_t kept = 1;
  uint64_t last_high = array[0].last_line->address;
  for (uint32_t i = 1; i < n; ++i) {
    dwarf2_line_sequence s = array[i];
    const uint64_t high = s.last_line->address;
    if (s.low_address < last_high) {
      if (high <= last_high) continue;
      s.low_address = last_high;
    }
    last_high = high;
    array[kept++] = s;
  }
  table->sequences = array;
  table->sequence_count = kept;
  return true;
}

// Makes room for one more entry after the COUNT of ARRAY, growing it by 5
// entries at a time.
template <class T>
static bool grow_by_five(T *&array, uint32_t count) {
  // The capacity is not stored but follows from the count: the array is full exactly when the
  // count is a multiple of 5. Count 0 allocates 5 entries, count 5 grows to 10. On failure the old
  // array is untouched and still owned by the table.
  if (count % 5 != 0) return true;
  auto *grown = static_cast<T *>(kel_realloc(array, (uint64_t{count} + 5) * sizeof(T)));
  if (grown == nullptr) return false;
  array = grown;
  return true;
}

// The directory and file arrays, grown on the heap while decoding, are
// moved into the object's pool (both or, on failure, neither).
static bool move_to_pool(dwarf2_line_info_table *table) {
  const char **dirs = nullptr;
  dwarf2_file_entry *files = nullptr;
  if (table->dir_count != 0) {
    dirs = static_cast<const char **>(
        kel_alloc(table->object, uint64_t{table->dir_count} * sizeof(const char *)));
    if (dirs == nullptr) return false;
    std::memcpy(dirs, table->dirs, table->dir_count * sizeof(const char *));
  }
  if (table->file_count != 0) {
    files = static_cast<dwarf2_file_entry *>(
        kel_alloc(table->object, uint64_t{table->file_count} * sizeof(dwarf2_file_entry)));
    if (files == nullptr) return false;
    std::memcpy(files, table->files, table->file_count * sizeof(dwarf2_file_entry));
  }
  // The heap arrays are released only after both copies have succeeded, so an earlier failure
  // leaves them for free_line_lists. An empty array becomes a null pointer.
  std::free(table->dirs);
  std::free(table->files);
  table->dirs = dirs;
  table->files = files;
  return true;
}

// Gives null both for null or empty text and when the pool allocation fails; callers cannot tell
// these apart.
const char *pool_copy(kel *obj, const char *text) {
  if (text == nullptr || *text == '\0') return nullptr;
  const size_t n = std::strlen(text) + 1;
  char *copy = static_cast<char *>(kel_alloc(obj, n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

// Runs the line program of UNIT.  With a TABLE it records the directories,
// files and rows there; without one it only follows the addresses.  Either
// way each sequence's address range is added to the unit's ranges, unless
// an earlier run of the program added them already.
bool run_line_program(dwarf2_comp_unit *unit, dwarf2_line_info_table *table) {
  dwarf2_stash *stash = unit->stash;
  kel *obj = unit->object;
  const bool rows = table != nullptr;
  // The section is loaded on the first call and kept in the stash, so later units reuse the same
  // buffer. The call also rejects a line_offset beyond the section.
  if (!read_section(stash, obj, &stash->section_names[debug_line], stash->symbols,
                    unit->line_offset, &stash->line_buffer, &stash->line_size))
    return false;
  if (stash->line_size < 16) {
    _kel_report("Dwarf Error: Line info section is too small (%ld)",
                static_cast<long>(stash->line_size));
    kel_set_error(kel_error_bad_value);
    return false;
  }
  kel_reader whole(stash->line_buffer, stash->line_size, object_order(obj));
  if (!whole.seek(unit->line_offset)) return false;
  // A first word of 0xffffffff announces an 8-byte length and 8-byte offsets. A zero word in a
  // unit with 8-byte addresses is taken as the start of another 64-bit layout: the length is in
  // the next 4 bytes, and offsets are again 8 bytes wide.
  uint64_t length = read_fixed(whole, 4);
  unsigned offset_size = 4;
  if (length == 0xffffffff) {
    length = read_fixed(whole, 8);
    offset_size = 8;
  } else if (length == 0 && unit->address_size == 8) {
    length = read_fixed(whole, 4);
    offset_size = 8;
  }
  if (length > whole.remaining()) {
    _kel_report("Dwarf Error: Line info data is bigger (0x%lx) than the section (0x%lx)",
                static_cast<unsigned long>(length),
                static_cast<unsigned long>(stash->line_size));
    kel_set_error(kel_error_bad_value);
    return false;
  }
  // From here on reads go through rd, which spans this unit's program alone, so its end marks the
  // end of the program rather than of the section.
  kel_reader rd;
  (void)whole.sub(length, rd);

  const uint64_t version = read_fixed(rd, 2);
  if (version < 2 || version > 4) {
    _kel_report("Dwarf Error: Unhandled .debug_line version %d.",
                static_cast<int>(version));
    kel_set_error(kel_error_bad_value);
    return false;
  }
  // The constant counts the one-byte fields after the header length: five, or six from version 4
  // on, which adds the maximum operations per instruction. Requiring more than that leaves at
  // least one byte after them.
  if (rd.remaining() <= offset_size + (version >= 4 ? 6u : 5u)) {
    _kel_report("Dwarf Error: Ran out of room reading prologue");
    kel_set_error(kel_error_bad_value);
    return false;
  }
  (void)read_fixed(rd, offset_size);  // header length
  const uint64_t min_insn = read_fixed(rd, 1);
  uint64_t max_ops = 1;
  if (version >= 4) {
    max_ops = read_fixed(rd, 1);
    // max_ops is a divisor in advance, so zero must be refused here.
    if (max_ops == 0) {
      _kel_report("Dwarf Error: Invalid maximum operations per instruction.");
      kel_set_error(kel_error_bad_value);
      return false;
    }
  }
  (void)read_fixed(rd, 1);  // default_is_stmt
  // The line base is signed: a byte of 0xfb means -5, which lets special opcodes step backwards.
  const int8_t line_base = static_cast<int8_t>(read_fixed(rd, 1));
  const uint8_t line_range = static_cast<uint8_t>(read_fixed(rd, 1));
  const uint8_t opcode_base = static_cast<uint8_t>(read_fixed(rd, 1));
  // The header holds one operand count for each standard opcode from 1 to opcode_base - 1, so an
  // opcode_base of 13 needs 12 bytes.
  if (opcode_base != 0 && rd.remaining() <= static_cast<size_t>(opcode_base - 1)) {
    _kel_report("Dwarf Error: Ran out of room reading opcodes");
    kel_set_error(kel_error_bad_value);
    return false;
  }
  uint8_t opcode_lengths[256] = {1};
  for (unsigned i = 1; i < opcode_base; ++i)
    opcode_lengths[i] = static_cast<uint8_t>(read_fixed(rd, 1));

  // A file entry: its name (already read) and three numbers.
  auto add_file = [&](const char *name) {
    // The three numbers are consumed even without a table, since the reader must stand at the next
    // entry or opcode afterwards.
    const uint32_t dir = static_cast<uint32_t>(read_uleb(rd));
    const uint32_t time = static_cast<uint32_t>(read_uleb(rd));
    const uint32_t size = static_cast<uint32_t>(read_uleb(rd));
    if (!rows) return true;
    if (!grow_by_five(table->files, table->file_count)) return false;
    table->files[table->file_count++] = {name, dir, time, size};
    return true;
  };
  // Directories come first and then files, each list ending where read_string gives null. Without
  // a table the loop still runs, to move the reader past them.
  while (const char *dir = read_string(rd)) {
    if (!rows) continue;
    if (!grow_by_five(table->dirs, table->dir_count)) return false;
    table->dirs[table->dir_count++] = dir;
  }
  while (const char *name = read_string(rd))
    if (!add_file(name)) return false;

  // Read before the loop, so every sequence of this run is treated alike.
  const bool widen = !unit->ranges_widened;
  while (!rd.at_end()) {
    uint64_t address = 0;
    uint8_t op_index = 0;
    char *filename =
        rows && table->file_count != 0 ? concat_filename(table, 1) : nullptr;
    const char *filename_copy = nullptr;
    bool copied = false;
    uint32_t line = 1, column = 0, discriminator = 0;
    uint64_t low_pc = ~uint64_t{0}, high_pc = 0;
    bool end_sequence = false;
    auto add_row = [&](int end) {
      if (!rows) return true;
      // The pool copy of the name is made at the first row that needs it and shared by the rows
      // after it. A file that is selected but gets no row therefore takes no pool space.
      if (!copied) {
        filename_copy = pool_copy(obj, filename);
        copied = true;
      }
      return add_line_info(table, address, op_index, filename_copy, line,
                           column, discriminator, end);
    };
    auto seq_fail = [&]() {
      std::free(filename);
      return false;
    };
    auto advance = [&](uint64_t adv) {
      // With several operations per instruction, the advance counts operations, and only whole
      // instructions move the address. For max_ops 4, min_insn 16 and op_index 3, advancing by 2
      // adds 16 to the address and leaves op_index 1.
      if (max_ops == 1) {
        address += adv * min_insn;
      } else {
        address += ((op_index + adv) / max_ops) * min_insn;
        op_index = static_cast<uint8_t>((op_index + adv) % max_ops);
      }
    };
    auto note_address = [&]() {
      if (address < low_pc) low_pc = address;
      if (address > high_pc) high_pc = address;
    };
    while (!end_sequence) {
      uint8_t op = 0;
      if (!rd.u8(op)) {
        // The program ended inside a sequence.
        _kel_report("Dwarf Error: mangled line number section.");
        kel_set_error(kel_error_bad_value);
        return seq_fail();
      }
      // A special opcode advances address and line together and emits a row. With opcode_base 13,
      // line_base -5 and line_range 14, opcode 75 gives adjusted 62: the advance is 62 / 14 = 4,
      // and the line moves by -5 + 62 % 14 = 1. A negative step works through unsigned wraparound.
      if (op >= opcode_base) {
        const uint8_t adjusted = static_cast<uint8_t>(op - opcode_base);
        if (line_range == 0) return seq_fail();
        advance(adjusted / line_range);
        line += static_cast<uint32_t>(static_cast<int32_t>(line_base) +
                                      adjusted % line_range);
        if (!add_row(0)) return seq_fail();
        discriminator = 0;
        note_address();
        continue;
      }
      switch (op) {
        case DW_LNS_extended_op: {
          const uint64_t len = read_uleb(rd);
          uint8_t sub = 0;
          if (!rd.u8(sub)) {
            _kel_report("Dwarf Error: mangled line number section.");
            kel_set_error(kel_error_bad_value);
            return seq_fail();
          }
          switch (sub) {
            case DW_LNE_end_sequence:
              end_sequence = true;
              // The end row is added before the range is recorded, so its address becomes high_pc
              // when addresses rise through the sequence.
              if (!add_row(1)) return seq_fail();
              discriminator = 0;
              note_address();
              if (widen &&
                  !dwarf2_arange_add(unit->object, &unit->ranges, low_pc, high_pc))
                return seq_fail();
              break;
            case DW_LNE_set_address:
              address = read_address(unit, rd);
              // A newly set address begins an instruction, so the operation index restarts; the
              // fixed advance below does the same.
              op_index = 0;
              break;
            case DW_LNE_define_file:
              // A file defined inside the program gets the next number after the header's files
              // and can be selected by a later set_file.
              if (!add_file(read_string(rd))) return seq_fail();
              break;
            case DW_LNE_set_discriminator:
              discriminator = static_cast<uint32_t>(read_uleb(rd));
              break;
            case DW_LNE_HP_source_file_correlation:
              // The length includes the sub-opcode byte already read, hence len - 1. If the length
              // is zero or runs past the end, the reader goes to the end, and the next opcode read
              // fails the program as mangled.
              if (len == 0 || !rd.skip(len - 1)) (void)rd.seek(rd.size());
              break;
            default:
              _kel_report("Dwarf Error: mangled line number section.");
              kel_set_error(kel_error_bad_value);
              return seq_fail();
          }
          break;
        }
        case DW_LNS_copy:
          if (!add_row(0)) return seq_fail();
          discriminator = 0;
          note_address();
          break;
        case DW_LNS_advance_pc:
          advance(read_uleb(rd));
          break;
        case DW_LNS_advance_line:
          line += static_cast<uint32_t>(read_sleb(rd));
          break;
        case DW_LNS_set_file: {
          const uint64_t file = read_uleb(rd);
          if (rows) {
            // The old name can be freed because rows refer to the pool copy, not to this string.
            // Clearing copied makes the next row take a copy of the new name.
            std::free(filename);
            filename = concat_filename(table, file);
            copied = false;
          }
          break;
        }
        case DW_LNS_set_column:
          column = static_cast<uint32_t>(read_uleb(rd));
          break;
        // Statement and basic-block marks are not kept in the rows, so these opcodes, which have
        // no operands, change nothing.
        case DW_LNS_negate_stmt:
        case DW_LNS_set_basic_block:
          break;
        case DW_LNS_const_add_pc:
          if (line_range == 0) return seq_fail();
          // Advances as special opcode 255 would, but without touching the line or emitting a row:
          // for opcode_base 13 and line_range 14, (255 - 13) / 14 = 17.
          advance((255u - opcode_base) / line_range);
          break;
        case DW_LNS_fixed_advance_pc:
          // This operand is a plain 2-byte amount added as it is, not scaled by min_insn.
          address += read_fixed(rd, 2);
          op_index = 0;
          break;
        default:
          // An opcode unknown here but below opcode_base is skipped by means of the operand count
          // the header gave for it.
          for (unsigned i = 0; i < opcode_lengths[op]; ++i) (void)read_uleb(rd);
          break;
      }
    }
    std::free(filename);
  }
  // Later runs for this unit, with or without a table, now leave its ranges alone.
  unit->ranges_widened = 1;
  return true;
}

// Decodes into heap lists, sorts the sequences, then moves the file and directory arrays to the
// pool, so that a finished table lives as long as its object. Any failure gives null and releases
// the heap parts.
dwarf2_line_info_table *decode_line_info(dwarf2_comp_unit *unit) {
  auto *table = static_cast<dwarf2_line_info_table *>(
      kel_zalloc(unit->object, sizeof(dwarf2_line_info_table)));
  if (table == nullptr) return nullptr;
  table->object = unit->object;
  table->comp_dir = unit->comp_dir;
  if (!run_line_program(unit, table) || !sort_line_sequences(table)) {
    free_line_lists(table);
    return nullptr;
  }
  if (!move_to_pool(table)) {
    // The sorted sequences are in the pool already.
    table->sequences = nullptr;
    free_line_lists(table);
    return nullptr;
  }
  return table;
}

// The row covering ADDRESS; the span of its sequence, 0 when none.
uint64_t lookup_address_in_line_info_table(dwarf2_line_info_table *table,
                                           uint64_t address,
                                           const char **file_slot,
                                           uint32_t *line_slot,
                                           uint32_t *discriminator_slot) {
  *file_slot = nullptr;
  // The file slot is already cleared and stays null on each path returning 0; the line and
  // discriminator slots are written only when a row is found.
  if (table->sequences == nullptr || table->sequence_count == 0) return 0;
  dwarf2_line_sequence *begin = table->sequences;
  dwarf2_line_sequence *end = begin + table->sequence_count;
  dwarf2_line_sequence *it = std::upper_bound(
      begin, end, address,
      [](uint64_t a, const dwarf2_line_sequence &s) { return a < s.low_address; });
  if (it == begin) return 0;
  // Since the sequences do not overlap, the last one starting at or below the address is the only
  // candidate. Its end address is exclusive.
  dwarf2_line_sequence *seq = it - 1;
  if (!(seq->low_address <= address && address < seq->last_line->address))
    return 0;
  // The row index is built at the first lookup that hits the sequence and kept for later ones. The
  // list runs from the highest row down, so the array is filled from its end to come out
  // ascending. If the allocation fails, rows stays null and the next lookup tries again.
  if (seq->rows == nullptr) {
    uint64_t count = 0;
    for (dwarf2_line_info *l = seq->last_line; l != nullptr; l = l->prev_line)
      ++count;
    if (count > UINT32_MAX) return 0;
    auto **rows = static_cast<dwarf2_line_info **>(
        kel_alloc(table->object, count * sizeof(dwarf2_line_info *)));
    if (rows == nullptr) return 0;
    uint64_t i = count;
    for (dwarf2_line_info *l = seq->last_line; l != nullptr; l = l->prev_line)
      rows[--i] = l;
    seq->rows = rows;
    seq->row_count = static_cast<uint32_t>(count);
  }
  dwarf2_line_info **rb = seq->rows, **re = seq->rows + seq->row_count;
  // Finds the first row above the address; the one before it covers the address, and among rows at
  // the same address the last is taken. With rows at 0x100 and 0x110 and the end at 0x120, address
  // 0x118 gives the row at 0x110 and a span of 0x20.
  dwarf2_line_info **r = std::upper_bound(
      rb, re, address,
      [](uint64_t a, const dwarf2_line_info *l) { return a < l->address; });
  if (r == rb) return 0;
  const dwarf2_line_info *row = *(r - 1);
  // An end row only closes a range and describes no code, so it is not an answer.
  if (row->end_sequence || row == seq->last_line) return 0;
  *file_slot = row->file_name;
  *line_slot = row->line;
  if (discriminator_slot != nullptr) *discriminator_slot = row->discriminator;
  // The span uses low_address as sorting left it, so a sequence cut for overlap reports only its
  // remaining part.
  return seq->last_line->address - seq->low_address;
}


}  // namespace kel_lineinfo
