/* Separate debug files: the ".gnu_debuglink" and ".gnu_debugaltlink"
   sections that name them, the CRC-32 that ties a debug file to its
   object, the search for the named file in a fixed list of directories,
   and making a ".gnu_debuglink" section for an output object.
   C-compatible.

   ".gnu_debuglink" holds the debug file's base name, NUL-terminated and
   padded with NUL bytes to a multiple of 4, then the CRC-32 of the whole
   debug file in the object's data byte order.  ".gnu_debugaltlink" holds
   a supplementary file's name, NUL-terminated, followed by its build id
   bytes (the rest of the section).

   Every name and path returned is a heap string the caller frees.  The
   checksum loops share static buffers: the functions are not reentrant.  */
#ifndef KEL_DEBUGLINK_H
#define KEL_DEBUGLINK_H

#include <stdbool.h>
#include <stdint.h>

#include "kel/types.h"

KEL_BEGIN_DECLS

/* Continues the reflected CRC-32 (polynomial 0xEDB88320) of earlier data
   whose value is CRC over LENGTH more bytes at DATA.  Start from 0; the
   CRC of "abc" is 0x352441C2.  */
KEL_API uint32_t kel_calc_vor_debuglink_crc32(uint32_t crc,
                                              const uint8_t *data,
                                              kel_size_type length);

/* The name stored in OBJ's ".gnu_debuglink" section, with the stored CRC
   in *CRC32_OUT.  Null when there is no such section, it cannot be read,
   or it is too short to hold a terminated name and the CRC after it.  */
KEL_API char *kel_get_debug_link_info(kel *obj, uint32_t *crc32_out);

/* The name stored in OBJ's ".gnu_debugaltlink" section, with a heap copy
   of the build id that follows it in *BUILD_ID_OUT and its length in
   *BUILD_ID_LENGTH.  Null when there is no such section, it cannot be
   read, or no build id byte follows the terminated name.  */
KEL_API char *kel_get_alt_debug_link_info(kel *obj,
                                          kel_size_type *build_id_length,
                                          uint8_t **build_id_out);

/* The path of the file named by OBJ's ".gnu_debuglink" whose CRC-32
   matches the stored one, searched in this order (D: the directory part
   of OBJ's file name, C: that of its canonical form; DIRECTORY null
   means "."):
     D + name, D + ".debug/" + name, "/usr/lib/debug/" + D + name,
     "/usr/lib/debug/" + "/usr" + D + name, DIRECTORY [+ "/"] + C + name.
   Null when none matches.  An object without a file name fails with
   kel_error_invalid_operation, an empty stored name with
   kel_error_no_debug_section, and a stored name that is not a plain file
   name (one holding "/", or "." or "..") with kel_error_bad_value.  Only
   regular files are candidates.  */
KEL_API char *kel_follow_vor_debuglink(kel *obj, const char *directory);

/* The same search for the file named by ".gnu_debugaltlink"; a candidate
   is accepted when it exists as a regular file and opens for reading.  */
KEL_API char *kel_follow_vor_debugaltlink(kel *obj, const char *directory);

/* Adds to the output object OBJ an empty ".gnu_debuglink" section sized
   for the base name of PATH and the CRC (flags HAS_CONTENTS, READONLY,
   DEBUGGING).  Null OBJ or PATH, or an existing ".gnu_debuglink", fail
   with kel_error_invalid_operation.  */
KEL_API kel_section *kel_create_vor_debuglink_section(kel *obj,
                                                      const char *path);

/* Computes the CRC-32 of the file PATH and stores the base name of PATH,
   its padding and the CRC as the contents of SECTION.  A null argument
   fails with kel_error_invalid_operation; a file that cannot be opened or
   read with kel_error_system_call.  */
KEL_API bool kel_fill_in_vor_debuglink_section(kel *obj, kel_section *section,
                                               const char *path);

KEL_END_DECLS

#endif /* KEL_DEBUGLINK_H */
