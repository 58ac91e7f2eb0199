/* The chained string hash table every keyed table of kel embeds, and the
   string table built on it.  C-compatible.

   A table owns a memory pool from which its bucket arrays, its entries and
   the copies of its keys come; entries are records that begin with a
   kel_hash_entry and are made by a chain of constructors (newfunc), from
   the most derived record down to kel_hash_newfunc.  A constructor given
   null allocates its record with kel_hash_allocate, calls its parent's
   constructor with the entry, then sets its own fields.  */
#ifndef KEL_HASH_H
#define KEL_HASH_H

#include "kel/types.h"

KEL_BEGIN_DECLS

/* ---- Hash table ---- */

/* The hash of a NUL-terminated key; stores its length in LENGTH when
   non-null.  The bucket of a key is its hash modulo the bucket count.  */
KEL_API uint64_t kel_hash_hash(const char *string, size_t *length);

/* A table of BUCKET_COUNT (at least 1) buckets.  False with
   kel_error_no_memory when its pool or buckets cannot be had.  */
KEL_API bool kel_hash_table_init_n(kel_hash_table *table,
                                   kel_hash_newfunc_type newfunc,
                                   unsigned int entry_size,
                                   unsigned int bucket_count);

/* The same with the default bucket count (initially 4051).  */
KEL_API bool kel_hash_table_init(kel_hash_table *table,
                                 kel_hash_newfunc_type newfunc,
                                 unsigned int entry_size);

/* Frees the pool (buckets, entries, copied keys); the record is the
   caller's.  */
KEL_API void kel_hash_table_free(kel_hash_table *table);

/* The entry of KEY.  When absent: null when CREATE is false (no error);
   otherwise a new entry, with the key first copied into the table's pool
   when COPY is true.  */
KEL_API kel_hash_entry *kel_hash_lookup(kel_hash_table *table,
                                        const char *key, bool create,
                                        bool copy);

/* Makes a new entry for KEY (stored unchanged) with the given HASH and
   pushes it at the head of its bucket; the table may grow.  */
KEL_API kel_hash_entry *kel_hash_insert(kel_hash_table *table,
                                        const char *key, uint64_t hash);

/* Gives ENTRY, which is in TABLE, the key NEW_KEY and moves it to the head
   of its new bucket.  */
KEL_API void kel_hash_rename(kel_hash_table *table, const char *new_key,
                             kel_hash_entry *entry);

/* Makes the chain link that points to OLD_ENTRY point to NEW_ENTRY, which
   the caller gave the same next link, key and hash.  */
KEL_API void kel_hash_replace(kel_hash_table *table,
                              kel_hash_entry *old_entry,
                              kel_hash_entry *new_entry);

/* SIZE bytes (rounded up to 8) from the table's pool, or null with
   kel_error_no_memory.  */
KEL_API void *kel_hash_allocate(kel_hash_table *table, unsigned int size);

/* The root constructor: allocates a base entry when ENTRY is null.  */
KEL_API kel_hash_entry *kel_hash_newfunc(kel_hash_entry *entry,
                                         kel_hash_table *table,
                                         const char *key);

/* Calls FUNC for every entry, bucket by bucket in index order and each
   chain from its head, until it returns false.  FUNC must not unlink or
   move the entry it is given.  */
KEL_API void kel_hash_traverse(kel_hash_table *table,
                               bool (*func)(kel_hash_entry *entry, void *info),
                               void *info);

/* Sets the default bucket count to the first of 31, 61, 127, 251, 509,
   1021, 2039, 4091, 8191, 16381, 32749 not below REQUESTED (65537 above
   that) and returns it.  */
KEL_API uint64_t kel_hash_set_default_size(uint64_t requested);

/* ---- String table ---- */

/* A heap string table with a default-sized hash table, or null.  */
KEL_API kel_stringtab *_kel_stringtab_init(void);
/* The same, each string preceded in the output by a 2-byte length.  */
KEL_API kel_stringtab *_kel_xcoff_stringtab_init(void);
KEL_API void _kel_stringtab_free(kel_stringtab *table);

/* The offset of STRING in the table, all ones on failure.  With HASH an
   equal string added before with HASH is shared; without it the string is
   always appended.  COPY copies the string into the table's pool.  */
KEL_API kel_size_type _kel_stringtab_add(kel_stringtab *table,
                                         const char *string, bool hash,
                                         bool copy);

/* The same for a shared string whose hash (kel_hash_hash) and length the
   caller knows.  */
KEL_API kel_size_type _kel_stringtab_add_hashed(kel_stringtab *table,
                                                const char *string,
                                                uint64_t hash, size_t length,
                                                bool copy);

/* The number of bytes of the table so far.  */
KEL_API kel_size_type _kel_stringtab_size(kel_stringtab *table);

/* Writes the strings at the object's position; false on a short write.  */
KEL_API bool _kel_stringtab_emit(kel *obj, kel_stringtab *table);

/* The entry constructor of string tables.  */
KEL_API kel_hash_entry *strtab_hash_newfunc(kel_hash_entry *entry,
                                            kel_hash_table *table,
                                            const char *key);

KEL_END_DECLS

#endif /* KEL_HASH_H */
