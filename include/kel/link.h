/* The link interface: link orders, the pieces that make up an output
   section during a link.  C-compatible.  */
#ifndef KEL_LINK_H
#define KEL_LINK_H

#include "kel/types.h"

KEL_BEGIN_DECLS

typedef enum kel_link_order_type {
  kel_link_order_undefined = 0,
  kel_link_order_indirect = 1,
  kel_link_order_data = 2,
  kel_link_order_section_reloc = 3,
  kel_link_order_symbol_reloc = 4
} kel_link_order_type;

/* A relocation that a link order asks for: against a section or a named
   symbol.  */
typedef struct kel_link_order_reloc {
  kel_reloc_code code;
  union {
    kel_section *section;
    const char *name;
  } u;
  kel_vma addend;
} kel_link_order_reloc;

struct kel_link_order {
  struct kel_link_order *next;
  kel_link_order_type type;
  kel_vma offset;
  kel_size_type size;
  union {
    struct {
      kel_section *section;
    } indirect;
    struct {
      uint32_t fill_size;
      uint8_t *fill;
    } data;
    struct {
      kel_link_order_reloc *p;
    } reloc;
  } u;
};

KEL_END_DECLS

#endif /* KEL_LINK_H */
