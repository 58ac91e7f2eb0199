/* ar archives: recognition, symbol maps, long-name tables, members opened
   on demand and cached by header position, thin archives and their nested
   archives, and the writer with its name placement, name tables and the
   SysV/COFF, BSD and 64-bit symbol maps.  C-compatible.

   The parsed header of a member, kel_member_header, is declared with the
   central object (kel/object.h): it is owned by the member's
   `member_data` field.  */
#ifndef KEL_ARCHIVE_H
#define KEL_ARCHIVE_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>

#include "kel/object.h"
#include "kel/types.h"

KEL_BEGIN_DECLS

struct htab;

/* One entry of an archive's symbol map as read: the symbol's name (in the
   archive's pool) and the header position of the member defining it.  */
typedef struct kel_map_symbol {
  const char *name;
  int64_t member_pos;
} kel_map_symbol;

/* The format data of an archive object (zero-filled, archive's pool).  */
struct kel_archive_data {
  int64_t first_member_pos;    /* header position of the first ordinary
                                  member */
  struct htab *member_cache;   /* members by header position, or null */
  kel_map_symbol *map_symbols; /* the symbol map */
  uint64_t map_symbol_count;
  char *long_names;            /* the name table, NUL-separated, one more
                                  NUL after its end; or null */
  uint64_t long_names_size;    /* the table's size as stored */
  int64_t map_timestamp;       /* writing: the BSD map's date */
  int64_t map_date_pos;        /* writing: where that date is stored */
};

/* An entry of the member cache (archive's pool).  */
typedef struct kel_member_cache_entry {
  int64_t header_pos;
  kel *member;
} kel_member_cache_entry;

/* One entry of a symbol map while it is written.  */
struct kel_map_entry {
  const char *name;     /* in the archive's pool */
  kel *member;          /* the member defining the symbol */
  uint32_t name_offset; /* offset of the name in the map's strings */
};

/* ---- Reading ---- */

/* The check-format operation for archives: the archive's target, or null
   (kel_error_wrong_format, or the error that stopped recognition).  */
KEL_API const kel_target *kel_generic_archive_p(kel *obj);

/* Symbol maps: read at the current position (just after the magic).  */
KEL_API bool kel_slurp_armap(kel *obj);
/* The same for archives whose "/" map has a 2-byte count.  */
KEL_API bool kel_slurp_bsd_armap_f2(kel *obj);
/* Reads "/SYM64/" maps; hands "/" maps to kel_slurp_armap.  */
KEL_API bool _kel_archive_64_bit_slurp_armap(kel *obj);
/* Reads the name table ("//" or "ARFILENAMES/") at the first member.  */
KEL_API bool _kel_slurp_extended_name_table(kel *obj);

/* The member header at the current position: a heap record (see
   kel/object.h) or null.  The _mag form accepts MAG (2 bytes) as the
   header trailer instead of the standard one when MAG is not null.  */
KEL_API void *_kel_generic_read_ar_hdr(kel *obj);
KEL_API void *_kel_generic_read_ar_hdr_mag(kel *obj, const char *mag);

/* The member whose header is at FILEPOS (cached: asking twice gives the
   same object).  */
KEL_API kel *_kel_get_elt_at_filepos(kel *archive, kel_file_ptr filepos);
/* The member defining symbol-map entry INDEX.  */
KEL_API kel *_kel_generic_get_elt_at_index(kel *archive, uint64_t index);

/* The member after PREVIOUS (the first when PREVIOUS is null); null with
   kel_error_no_more_archived_files at the end.  */
KEL_API kel *kel_openr_next_archived_file(kel *archive, kel *previous);
KEL_API kel *kel_generic_openr_next_archived_file(kel *archive,
                                                  kel *previous);

/* Walks the symbol map: PREVIOUS is -1 for the first call.  Returns the
   next index and points *ENTRY at it, or -1 at the end.  */
KEL_API int64_t kel_get_next_mapent(kel *obj, int64_t previous,
                                    kel_map_symbol **entry);

/* The member's date, uid, gid, mode and size; 0, or -1 on failure.  */
KEL_API int kel_generic_stat_arch_elt(kel *member, struct stat *status);

/* The member cache.  */
KEL_API kel *_kel_look_for_kel_in_cache(kel *archive, kel_file_ptr filepos);
KEL_API bool _kel_add_kel_to_archive_cache(kel *archive, kel_file_ptr filepos,
                                           kel *member);

/* A fresh member object contained in ARCHIVE.  */
KEL_API kel *_kel_create_empty_archive_element_shell(kel *archive);

/* NAME prefixed with the directory part of the archive's name (archive's
   pool), NAME itself when there is none, null when out of memory.  */
KEL_API const char *_kel_append_relative_path(kel *archive, const char *name);

/* ---- Writing ---- */

/* Set-format for archives: installs empty archive data.  */
KEL_API bool _kel_generic_mkarchive(kel *obj);
/* Sets the first member of an output archive; members chain through
   next_member.  */
KEL_API bool kel_set_archive_head(kel *output, kel *head);
/* Write-contents for archives.  */
KEL_API bool _kel_write_archive_contents(kel *arch);

/* Name tables.  *TABLE is in the archive's pool; *LENGTH 0 means none.  */
KEL_API bool _kel_construct_extended_name_table(kel *arch, bool trailing_slash,
                                                char **table,
                                                kel_size_type *length);
KEL_API bool _kel_archive_coff_construct_extended_name_table(
    kel *arch, char **table, kel_size_type *length, const char **name);
KEL_API bool _kel_archive_bsd_construct_extended_name_table(
    kel *arch, char **table, kel_size_type *length, const char **name);
KEL_API bool _kel_archive_bsd44_construct_extended_name_table(
    kel *arch, char **table, kel_size_type *length, const char **name);

/* Put a member's name into the 60-byte HEADER's name field.  */
KEL_API void kel_dont_truncate_arname(kel *arch, const char *path,
                                      char *header);
KEL_API void kel_bsd_truncate_arname(kel *arch, const char *path,
                                     char *header);
KEL_API void kel_vor_truncate_arname(kel *arch, const char *path,
                                     char *header);

/* Member headers.  */
KEL_API bool _kel_generic_write_ar_hdr(kel *arch, kel *member);
KEL_API bool _kel_bsd44_write_ar_hdr(kel *arch, kel *member);

/* Header fields: VALUE formatted with FORMAT (one integer conversion),
   copied into FIELD of WIDTH bytes and space-filled, cut at the width.  */
KEL_API void _kel_ar_spacepad(char *field, size_t width, const char *format,
                              long value);
/* The size in decimal; a text wider than the field fails with
   kel_error_file_too_big.  */
KEL_API bool _kel_ar_sizepad(char *field, size_t width, uint64_t size);

/* Symbol maps.  */
KEL_API bool _kel_compute_and_write_armap(kel *arch,
                                          unsigned int name_table_length);
KEL_API bool coff_write_armap(kel *arch, unsigned int name_table_member_size,
                              kel_map_entry *map, unsigned int count,
                              int string_size);
KEL_API bool bsd_write_armap(kel *arch, unsigned int name_table_member_size,
                             kel_map_entry *map, unsigned int count,
                             int string_size);
KEL_API bool _kel_archive_64_bit_write_armap(
    kel *arch, unsigned int name_table_member_size, kel_map_entry *map,
    unsigned int count, int string_size);

/* The BSD map's timestamp check: true when no further check is needed.  */
KEL_API bool _kel_archive_bsd_update_armap_timestamp(kel *arch);

/* Member positions at or above this value make the map writers switch to
   the 64-bit map (initially 2^32).  Returns the previous value; 0 restores
   the initial one.  Meant for tests.  */
KEL_API uint64_t _kel_archive_set_sym64_threshold(uint64_t threshold);

/* ---- Closing ---- */

/* Closes an archive's nested archives and cached members, or takes a
   member out of its archive's cache.  */
KEL_API bool _kel_archive_close_and_cleanup(kel *obj);

KEL_END_DECLS

#endif /* KEL_ARCHIVE_H */
