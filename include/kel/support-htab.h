/* htab: a hash table of opaque entries (pointers supplied by the caller)
   with open addressing and double hashing over a prime number of slots.
   The caller supplies the hash, equality and optional delete functions and
   the allocator.  C-compatible.  */
#ifndef KEL_SUPPORT_HTAB_H
#define KEL_SUPPORT_HTAB_H

#include <stddef.h>
#include <stdint.h>

#include "kel/kel-config.h"

KEL_BEGIN_DECLS

typedef uint32_t hashval_t;

/* Hash of an entry.  */
typedef hashval_t (*htab_hash)(const void *entry);
/* Non-zero when the entry in the table equals the element looked for.  */
typedef int (*htab_eq)(const void *entry, const void *element);
/* Called for every entry that leaves the table.  */
typedef void (*htab_del)(void *entry);
/* Traversal callback: the slot and the caller's argument; 0 stops.  */
typedef int (*htab_trav)(void **slot, void *argument);
/* Zeroing allocators and their releasers.  */
typedef void *(*htab_alloc)(size_t count, size_t size);
typedef void (*htab_free)(void *block);
typedef void *(*htab_alloc_with_arg)(void *argument, size_t count, size_t size);
typedef void (*htab_free_with_arg)(void *argument, void *block);

/* Slot values other than entries.  */
#define HTAB_EMPTY_ENTRY ((void *)0)
#define HTAB_DELETED_ENTRY ((void *)1)

struct htab {
  htab_hash hash_fn;
  htab_eq equal_fn;
  htab_del delete_fn;          /* optional */
  void **slots;
  size_t slot_count;           /* a prime of the prime list */
  size_t occupied_count;       /* live entries plus deleted markers */
  size_t deleted_count;        /* deleted markers */
  uint32_t lookup_count;       /* statistics: lookups */
  uint32_t probe_count;        /* statistics: probes after the first */
  htab_alloc alloc_fn;         /* slot arrays, when alloc_arg_fn is null */
  htab_free free_fn;           /* optional */
  void *allocator_arg;
  htab_alloc_with_arg alloc_arg_fn;
  htab_free_with_arg free_arg_fn;
  uint32_t prime_index;        /* row of the prime list giving slot_count */
};

typedef struct htab htab;
typedef struct htab *htab_t;

enum insert_option { NO_INSERT = 0, INSERT = 1 };

/* Creation.  Every table gets the smallest listed prime >= SIZE slots.  */
KEL_API htab_t htab_create_typed_alloc(size_t size, htab_hash hash_fn, htab_eq equal_fn,
                                       htab_del delete_fn, htab_alloc table_alloc,
                                       htab_alloc slot_alloc, htab_free free_fn);
KEL_API htab_t htab_create_alloc(size_t size, htab_hash hash_fn, htab_eq equal_fn,
                                 htab_del delete_fn, htab_alloc alloc_fn, htab_free free_fn);
KEL_API htab_t htab_create_alloc_ex(size_t size, htab_hash hash_fn, htab_eq equal_fn,
                                    htab_del delete_fn, void *argument,
                                    htab_alloc_with_arg alloc_arg_fn,
                                    htab_free_with_arg free_arg_fn);
/* With xcalloc and free: never null (exhaustion ends the process).  */
KEL_API htab_t htab_create(size_t size, htab_hash hash_fn, htab_eq equal_fn, htab_del delete_fn);
/* With calloc and free: null when memory runs out.  */
KEL_API htab_t htab_try_create(size_t size, htab_hash hash_fn, htab_eq equal_fn,
                               htab_del delete_fn);
KEL_API void htab_set_functions_ex(htab_t table, htab_hash hash_fn, htab_eq equal_fn,
                                   htab_del delete_fn, void *argument,
                                   htab_alloc_with_arg alloc_arg_fn,
                                   htab_free_with_arg free_arg_fn);

/* Removes every entry and frees the table.  */
KEL_API void htab_delete(htab_t table);
/* Removes every entry.  */
KEL_API void htab_empty(htab_t table);

KEL_API size_t htab_size(htab_t table);
KEL_API size_t htab_elements(htab_t table);
KEL_API double htab_collisions(htab_t table);

KEL_API void *htab_find(htab_t table, const void *element);
KEL_API void *htab_find_with_hash(htab_t table, const void *element, hashval_t hash);
/* The slot of the equal entry; with INSERT, else the slot where a new entry
   belongs (the caller stores it).  Null when absent without INSERT, or when
   the table cannot grow.  */
KEL_API void **htab_find_slot(htab_t table, const void *element, enum insert_option insert);
KEL_API void **htab_find_slot_with_hash(htab_t table, const void *element, hashval_t hash,
                                        enum insert_option insert);
KEL_API void htab_remove_elt(htab_t table, const void *element);
KEL_API void htab_remove_elt_with_hash(htab_t table, const void *element, hashval_t hash);
/* Removes the entry in SLOT; aborts when SLOT holds no entry of TABLE.  */
KEL_API void htab_clear_slot(htab_t table, void **slot);

/* Calls CALLBACK for every entry in slot order until it returns 0.
   htab_traverse first shrinks a sparse table.  */
KEL_API void htab_traverse_noresize(htab_t table, htab_trav callback, void *argument);
KEL_API void htab_traverse(htab_t table, htab_trav callback, void *argument);

/* r = r * 67 + c - 113 over the bytes of TEXT.  */
KEL_API hashval_t htab_hash_string(const void *text);
/* Hash of LENGTH bytes, chained through INITIAL.  */
KEL_API hashval_t iterative_hash(const void *block, size_t length, hashval_t initial);

/* Hash of a pointer value and pointer identity, for tables of pointers.  */
KEL_API extern const htab_hash htab_hash_pointer;
KEL_API extern const htab_eq htab_eq_pointer;

KEL_END_DECLS

#endif /* KEL_SUPPORT_HTAB_H */
