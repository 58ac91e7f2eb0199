// The x86 ELF target vectors (x86-64, x32, i386, IAMCU, L1OM, K1OM and
// their FreeBSD, Solaris, Native Client, CloudABI and VxWorks variants).
// Until the ELF object format and the x86 back ends are in place these
// vectors carry their constants and the generic defaults, and recognise
// nothing.
#include "core/target-defaults.h"

namespace {

constexpr kel_target x86_elf(const char *name, uint8_t priority) {
  kel_target t = kel_target_from_defaults(
      {name, kel_flavour_elf, kel_endian_little, kel_endian_little, 0xec1ffu,
       0x3c1a13fu, 0, '/', 15, priority});
  t.update_armap_timestamp = kel_true;
  return t;
}

static_assert(kel_target_slots_filled(x86_elf("x", 1)));

}  // namespace

extern "C" {

KEL_API constinit const kel_target x86_64_elf64_vec = x86_elf("elf64-x86-64", 1);
KEL_API constinit const kel_target i386_elf32_vec = x86_elf("elf32-i386", 1);
KEL_API constinit const kel_target iamcu_elf32_vec = x86_elf("elf32-iamcu", 1);
KEL_API constinit const kel_target x86_64_elf32_vec = x86_elf("elf32-x86-64", 1);
KEL_API constinit const kel_target l1om_elf64_vec = x86_elf("elf64-l1om", 1);
KEL_API constinit const kel_target k1om_elf64_vec = x86_elf("elf64-k1om", 1);

KEL_API constinit const kel_target x86_64_elf64_fbsd_vec =
    x86_elf("elf64-x86-64-freebsd", 0);
KEL_API constinit const kel_target x86_64_elf64_sol2_vec =
    x86_elf("elf64-x86-64-sol2", 1);
KEL_API constinit const kel_target x86_64_elf64_nacl_vec =
    x86_elf("elf64-x86-64-nacl", 1);
KEL_API constinit const kel_target x86_64_elf64_cloudabi_vec =
    x86_elf("elf64-x86-64-cloudabi", 0);
KEL_API constinit const kel_target x86_64_elf32_nacl_vec =
    x86_elf("elf32-x86-64-nacl", 1);
KEL_API constinit const kel_target l1om_elf64_fbsd_vec =
    x86_elf("elf64-l1om-freebsd", 0);
KEL_API constinit const kel_target k1om_elf64_fbsd_vec =
    x86_elf("elf64-k1om-freebsd", 0);
KEL_API constinit const kel_target i386_elf32_fbsd_vec =
    x86_elf("elf32-i386-freebsd", 0);
KEL_API constinit const kel_target i386_elf32_sol2_vec =
    x86_elf("elf32-i386-sol2", 1);
KEL_API constinit const kel_target i386_elf32_nacl_vec =
    x86_elf("elf32-i386-nacl", 1);
KEL_API constinit const kel_target i386_elf32_vxworks_vec =
    x86_elf("elf32-i386-vxworks", 1);

}  // extern "C"
