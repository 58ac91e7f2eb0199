// The one rule for byte ranges of an object's file.
//
// Before a count or size read from a file sizes an allocation or a read,
// the range it describes must be shown to exist.  When the object's size
// is known (a regular file, an in-memory image, an archive member) the
// range is compared with it; when it is not (a caller's stream without a
// status operation, a device) the range's last byte is read, so that a
// range is accepted only when its bytes are really there.  Either way a
// range that is not there records the caller's error code, unless the I/O
// layer found a system error, which is kept.
//
// The reads follow the same rule: exactly SIZE bytes or failure with the
// caller's code (or the system error).  Positions are relative to the
// object's start, as for kel_seek.
#ifndef KEL_CORE_FILE_RANGE_H
#define KEL_CORE_FILE_RANGE_H

#include <cstdint>

#include "kel/error.h"
#include "kel/types.h"

// Whether [POS, POS + SIZE) lies inside OBJ.  An empty range always does.
// The object's position is kept.
[[nodiscard]] bool kel_file_range_exists(kel *obj, uint64_t pos, uint64_t size,
                                         kel_error code);

// Reads exactly SIZE bytes at the object's position into BUF.
[[nodiscard]] bool kel_read_exact(kel *obj, void *buf, uint64_t size,
                                  kel_error code);

// Seeks to POS and reads exactly SIZE bytes into BUF.  A failing seek
// records CODE too (unless it was a system error).
[[nodiscard]] bool kel_read_exact_at(kel *obj, uint64_t pos, void *buf,
                                     uint64_t size, kel_error code);

#endif  // KEL_CORE_FILE_RANGE_H
