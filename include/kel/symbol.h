/* Symbols: classification letters, flag printing, the output symbol table,
   local labels and the generic compact symbol reading.  C-compatible.  */
#ifndef KEL_SYMBOL_H
#define KEL_SYMBOL_H

#include "kel/types.h"

KEL_BEGIN_DECLS

KEL_API kel_symbol *_kel_generic_make_empty_symbol(kel *obj);
KEL_API bool kel_set_symtab(kel *obj, kel_symbol **location,
                            unsigned int count);
KEL_API bool kel_is_local_label(kel *obj, kel_symbol *sym);
KEL_API bool kel_generic_is_local_label_name(kel *obj, const char *name);
/* The target's leading character of symbol names (0 for none).  */
KEL_API char kel_get_symbol_leading_char(const kel *obj);
KEL_API int kel_decode_symclass(const kel_symbol *symbol);
KEL_API bool kel_is_undefined_symclass(int symclass);
KEL_API void kel_symbol_info(kel_symbol *symbol, kel_symbol_info_record *ret);
/* FILE is a C stream (FILE *).  */
KEL_API void kel_print_symbol_vandf(kel *obj, void *file,
                                    const kel_symbol *symbol);
KEL_API long _kel_generic_read_minisymbols(kel *obj, bool dynamic,
                                           void **minisymsp,
                                           unsigned int *sizep);
KEL_API kel_symbol *_kel_generic_minisymbol_to_symbol(kel *obj, bool dynamic,
                                                      const void *minisym,
                                                      kel_symbol *sym);

KEL_END_DECLS

#endif /* KEL_SYMBOL_H */
