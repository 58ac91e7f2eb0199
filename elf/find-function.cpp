// The function symbol of an address, found in the symbol table: the
// function with the highest start at or below the offset in a section,
// with the file symbol that names its source.  The last answer is kept per
// object, so repeated lookups inside one function do not scan again.

#include "kel/elf-backend.h"
#include "kel/lineinfo.h"
#include "kel/object.h"

kel_symbol *_kel_elf_find_function(kel *obj, kel_symbol **symbols,
                                   kel_section *section, kel_vma offset,
                                   const char **filename_ptr,
                                   const char **functionname_ptr) {
  if (symbols == nullptr || obj->target->flavour != kel_flavour_elf)
    return nullptr;
  kel_elf_object_data *t = kel_elf_tdata(obj);
  auto *cache = static_cast<kel_elf_find_function_cache *>(t->find_function_cache);
  if (cache == nullptr) {
    cache = static_cast<kel_elf_find_function_cache *>(
        kel_zalloc(obj, sizeof(kel_elf_find_function_cache)));
    if (cache == nullptr) return nullptr;
    t->find_function_cache = cache;
  }

  const bool reuse = cache->section == section && cache->function != nullptr &&
                     cache->function->value <= offset &&
                     offset - cache->function->value < cache->function_size;
  if (!reuse) {
    const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
    kel_size_type (*const maybe_function)(const kel_symbol *, kel_section *,
                                          kel_vma *) =
        bed->maybe_function_sym != nullptr ? bed->maybe_function_sym
                                           : _kel_elf_maybe_function_sym;
    cache->section = section;
    cache->function = nullptr;
    cache->file_name = nullptr;
    cache->function_size = 0;

    // 0: nothing seen yet; 1: a symbol seen; 2: a file symbol after other
    // symbols (later globals cannot be credited to it).
    int state = 0;
    const kel_symbol *file = nullptr;
    kel_vma low_func = 0;
    for (kel_symbol **p = symbols; *p != nullptr; ++p) {
      kel_symbol *sym = *p;
      if ((sym->flags & KEL_SYM_FILE) != 0) {
        file = sym;
        if (state == 1) state = 2;
        continue;
      }
      kel_vma code_off = 0;
      const kel_size_type size = maybe_function(sym, section, &code_off);
      if (size != 0 && code_off <= offset &&
          (code_off > low_func ||
           (code_off == low_func && size > cache->function_size))) {
        cache->function = sym;
        cache->function_size = size;
        low_func = code_off;
        cache->file_name =
            file != nullptr &&
                    ((sym->flags & KEL_SYM_LOCAL) != 0 || state != 2)
                ? file->name
                : nullptr;
      }
      if (state == 0) state = 1;
    }
  }

  if (cache->function == nullptr) return nullptr;
  if (filename_ptr != nullptr) *filename_ptr = cache->file_name;
  if (functionname_ptr != nullptr) *functionname_ptr = cache->function->name;
  return cache->function;
}
