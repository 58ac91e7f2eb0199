/* The support utilities every other part of kel stands on: memory pools,
   open-addressing hash tables, string joining, file-name and path helpers,
   constant character tables and fail-stop allocation.  C-compatible.  */
#ifndef KEL_SUPPORT_H
#define KEL_SUPPORT_H

#include "kel/support-objalloc.h"
#include "kel/support-xmalloc.h"
#include "kel/support-htab.h"
#include "kel/support-strings.h"
#include "kel/support-ctype.h"

#endif /* KEL_SUPPORT_H */
