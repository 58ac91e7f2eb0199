// Line lookup in an a.out object from the stab entries of its symbol
// table.
#include "aout/aoutx.h"

namespace kel_aout {

namespace {

// Finds the file, function and line for an offset in one pass over the symbols, keeping the
// nearest line entry and the nearest function entry at or below that offset. File entries set the
// current directory and file, and an accepted line entry takes a copy of both, so later file
// entries do not disturb it. Joined names are built in a buffer owned by the object, so a later
// lookup may overwrite the strings an earlier one returned.
const aout_symbol *aout_of(const kel_symbol *sym) {
  if (sym->owner == nullptr || sym->owner->target == nullptr ||
      sym->owner->target->flavour != kel_flavour_aout)
    return nullptr;
  return reinterpret_cast<const aout_symbol *>(sym);
}

bool ends_in_dot_o(const char *name) {
  const size_t n = std::strlen(name);
  return n >= 2 && name[n - 2] == '.' && name[n - 1] == 'o';
}

}  // namespace

// Returns true even when nothing was found: the line is then 0, the function null, and the file
// name may still be the object's own.
bool find_nearest_line(kel *obj, kel_symbol **symbols, kel_section *section, kel_vma offset,
                       const char **filename, const char **function, unsigned *line,
                       unsigned *discriminator) {
  *filename = obj->filename;
  *function = nullptr;
  *line = 0;
  if (discriminator != nullptr) *discriminator = 0;
  aout_data *d = adata(obj);
  if (d == nullptr) return false;

  const char *directory = nullptr, *main_file = nullptr, *current_file = nullptr;
  const char *line_file = nullptr, *line_directory = nullptr;
  kel_vma low_line_vma = 0, low_func_vma = 0;
  const kel_symbol *func = nullptr;

  if (symbols != nullptr) {
    for (kel_symbol **p = symbols; *p != nullptr; ++p) {
      const aout_symbol *q = aout_of(*p);
      if (q == nullptr) continue;
      const kel_vma value = q->symbol.value;
      switch (q->type) {
        case AOUT_N_TEXT:
          // An object-file name symbol lying between the best match so far and the offset shows
          // that another object's code has begun, so the earlier match no longer applies.
          if (value <= offset &&
              ((value > low_line_vma && (line_file != nullptr || *line != 0)) ||
               (value > low_func_vma && func != nullptr))) {
            const char *name = q->symbol.name;
            if (name != nullptr && ends_in_dot_o(name)) {
              if (value > low_line_vma) {
                *line = 0;
                line_file = nullptr;
              }
              if (value > low_func_vma) func = nullptr;
            }
          }
          break;
        case AOUT_N_SO: {
          const kel_vma v = q->symbol.value;
          if (v <= offset) {
            // The comparison is strict, so a line found at the very address where the new source
            // file starts is kept.
            if (v > low_line_vma) {
              *line = 0;
              line_file = nullptr;
            }
            if (v > low_func_vma) func = nullptr;
          }
          main_file = current_file = q->symbol.name;
          if (p[1] == nullptr) goto done;
          const aout_symbol *next = aout_of(p[1]);
          // A single SO: the next symbol goes through these same rules.
          if (next == nullptr || next->type != AOUT_N_SO) break;
          // Two N_SO records in a row give the directory and then the file; stepping over the
          // second keeps it from being taken as a new file.
          ++p;
          directory = main_file;
          main_file = current_file = next->symbol.name;
          if (section != d->text_section) goto done;
          break;
        }
        case AOUT_N_SOL:
          current_file = q->symbol.name;
          break;
        case AOUT_N_SLINE:
        case AOUT_N_DSLINE:
        case AOUT_N_BSLINE:
          // Because equal addresses are accepted, the last of several entries at one address wins.
          // With entries at 0x10 and 0x20, offset 0x18 takes the one at 0x10.
          if (value >= low_line_vma && value <= offset) {
            *line = static_cast<unsigned>(static_cast<int>(q->desc));
            low_line_vma = value;
            line_file = current_file;
            line_directory = directory;
          }
          break;
        case AOUT_N_FUN:
          if (value >= low_func_vma && value <= offset) {
            low_func_vma = value;
            func = &q->symbol;
          } else if (value > offset) {
            // Relies on functions coming in rising address order.
            goto done;
          }
          break;
        default:
          break;
      }
    }
  }
done:
  // The file current when the pass ended may differ from the one the line belongs to.
  if (*line != 0) {
    main_file = line_file;
    directory = line_directory;
  }
  size_t filelen = 0;
  if (main_file != nullptr && main_file[0] != '/' && directory != nullptr)
    filelen = std::strlen(directory) + std::strlen(main_file);
  const size_t funclen = func != nullptr && func->name != nullptr ? std::strlen(func->name) : 0;
  // The names stay in one buffer of the object's pool, replaced by a
  // larger one only when a lookup needs more.
  char *buf = nullptr;
  if (filelen + funclen != 0) {
    // The 3 covers two terminators and a leading character: "/src/", "a.c" and "main:F1" need 8 +
    // 7 + 3 = 18 bytes, and get 256.
    const uint64_t need = filelen + funclen + 3;
    if (d->line_buffer == nullptr || d->line_buffer_size < need) {
      const uint64_t size = need < 256 ? 256 : need * 2;
      d->line_buffer = static_cast<char *>(kel_alloc(obj, size));
      d->line_buffer_size = d->line_buffer != nullptr ? size : 0;
      if (d->line_buffer == nullptr) return false;
    }
    buf = d->line_buffer;
  }
  if (main_file != nullptr) {
    if (main_file[0] == '/' || directory == nullptr) {
      *filename = main_file;
    } else if (buf == nullptr) {
      *filename = nullptr;
    } else {
      std::snprintf(buf, filelen + 1, "%s%s", directory, main_file);
      *filename = buf;
      buf += filelen + 1;
    }
  }
  if (func != nullptr) {
    if (buf == nullptr) {
      *function = nullptr;
    } else {
      char *f = buf;
      const char lead = kel_get_symbol_leading_char(obj);
      if (lead != 0) *f++ = lead;
      std::strcpy(f, func->name);
      // Cuts the stab's type description, so "main:F1" becomes "main".
      char *colon = std::strchr(buf, ':');
      if (colon != nullptr) *colon = 0;
      *function = buf;
    }
  }
  return true;
}

}  // namespace kel_aout
