/* Settings of the simple formats' writers.  C-compatible.  */
#ifndef KEL_SIMPLE_H
#define KEL_SIMPLE_H

#include "kel/kel-config.h"

KEL_BEGIN_DECLS

/* Data bytes per written S-record (default 16).  The writer clamps it to
   1 .. 253 - the data record type, so that a record's count fits a byte.  */
KEL_API extern unsigned int Chunk;

/* When non-zero, every written S-record data record is S3 (default 0).  */
KEL_API extern int S3Forced;

KEL_END_DECLS

#endif /* KEL_SIMPLE_H */
