// Compile-time checks of the generic target defaults.
#include "core/target-defaults.h"

static_assert(kel_target_slots_filled(kel_target_defaults()),
              "every slot of the defaults holds a function");
