/* kel: reading, writing and linking object files through one
   format-neutral object model.  This is the one header a client includes
   for the core; the headers of the format records sit beside it.

   The library keeps process-wide state (the error code, the handlers, the
   cache of open files, the id counters) without locks: call it from one
   thread at a time.  Two threads opening even different files at once can
   corrupt that state and crash.  */
#ifndef KEL_H
#define KEL_H

#include "kel/kel-config.h"
#include "kel/types.h"
#include "kel/target.h"
#include "kel/support.h"
#include "kel/error.h"
#include "kel/bytes.h"
#include "kel/hash.h"
#include "kel/object.h"
#include "kel/io.h"
#include "kel/targets.h"
#include "kel/arch.h"
#include "kel/section.h"
#include "kel/symbol.h"
#include "kel/query.h"
#include "kel/link.h"
#include "kel/simple.h"
#include "kel/coff.h"
#include "kel/pe.h"
#include "kel/archive.h"
#include "kel/compress.h"
#include "kel/debuglink.h"
#include "kel/reloc-codes.h"
#include "kel/reloc.h"
#include "kel/demangle.h"

#endif /* KEL_H */
