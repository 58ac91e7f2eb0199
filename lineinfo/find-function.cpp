// The function symbol of an address, found in the symbol table: the
// function with the highest start at or below the offset in a section,
// with the file symbol that names its source.  The last answer is kept per
// object with the offsets it holds for, so repeated lookups inside one
// function do not scan again.

#include <cstddef>
#include <type_traits>

#include "kel/elf-backend.h"
#include "kel/lineinfo.h"
#include "kel/object.h"

namespace {

// The generic record, and what the answer it holds depends on: the symbol
// vector and section it was found in, and the offsets for which the scan
// would choose the same symbol (from the chosen start up to the next
// higher start of a function of the section).
struct find_function_cache {
  kel_elf_find_function_cache base;
  kel_symbol **symbols;
  kel_vma valid_low;
  kel_vma valid_high;
  bool valid;
};

static_assert(std::is_standard_layout_v<find_function_cache>);
static_assert(offsetof(find_function_cache, base) == 0);
static_assert(std::is_trivially_destructible_v<find_function_cache>);

}  // namespace

kel_symbol *_kel_elf_find_function(kel *obj, kel_symbol **symbols,
                                   kel_section *section, kel_vma offset,
                                   const char **filename_ptr,
                                   const char **functionname_ptr) {
  if (symbols == nullptr || obj->target->flavour != kel_flavour_elf)
    return nullptr;
  kel_elf_object_data *t = kel_elf_tdata(obj);
  auto *cache = static_cast<find_function_cache *>(t->find_function_cache);
  if (cache == nullptr) {
    cache = static_cast<find_function_cache *>(
        kel_zalloc(obj, sizeof(find_function_cache)));
    if (cache == nullptr) return nullptr;
    t->find_function_cache = cache;
  }

  const bool reuse = cache->valid && cache->symbols == symbols &&
                     cache->base.section == section &&
                     cache->valid_low <= offset && offset < cache->valid_high;
  if (!reuse) {
    const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
    kel_size_type (*const maybe_function)(const kel_symbol *, kel_section *,
                                          kel_vma *) =
        bed->maybe_function_sym != nullptr ? bed->maybe_function_sym
                                           : _kel_elf_maybe_function_sym;
    cache->base.section = section;
    cache->base.function = nullptr;
    cache->base.file_name = nullptr;
    cache->base.function_size = 0;
    cache->symbols = symbols;

    // 0: nothing seen yet; 1: a symbol seen; 2: a file symbol after other
    // symbols (later globals cannot be credited to it).
    int state = 0;
    const kel_symbol *file = nullptr;
    kel_vma low_func = 0;
    // The lowest start of a function above OFFSET: up to there the same
    // symbol stays the answer.
    kel_vma next_start = ~kel_vma{0};
    for (kel_symbol **p = symbols; *p != nullptr; ++p) {
      kel_symbol *sym = *p;
      if ((sym->flags & KEL_SYM_FILE) != 0) {
        file = sym;
        if (state == 1) state = 2;
        continue;
      }
      kel_vma code_off = 0;
      const kel_size_type size = maybe_function(sym, section, &code_off);
      if (size != 0 && code_off > offset && code_off < next_start)
        next_start = code_off;
      if (size != 0 && code_off <= offset &&
          (code_off > low_func ||
           (code_off == low_func && size > cache->base.function_size))) {
        cache->base.function = sym;
        cache->base.function_size = size;
        low_func = code_off;
        cache->base.file_name =
            file != nullptr &&
                    ((sym->flags & KEL_SYM_LOCAL) != 0 || state != 2)
                ? file->name
                : nullptr;
      }
      if (state == 0) state = 1;
    }
    cache->valid = true;
    cache->valid_low = cache->base.function != nullptr ? low_func : 0;
    cache->valid_high = next_start;
  }

  if (cache->base.function == nullptr) return nullptr;
  if (filename_ptr != nullptr) *filename_ptr = cache->base.file_name;
  if (functionname_ptr != nullptr)
    *functionname_ptr = cache->base.function->name;
  return cache->base.function;
}
