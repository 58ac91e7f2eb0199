/* The constants of the ELF format that kel uses: identification bytes,
   file, section, segment, symbol, dynamic, note, group, compression and
   version values, and the relocation numbers of the x86 machines.
   C-compatible; the library never reads the system's own ELF header.

   Section indexes are held in 32 bits inside the library: the reserved
   range 0xff00-0xffff of the file's 16-bit fields is held widened to
   0xffffff00-0xffffffff, so that real section numbers from 0xff00 upwards
   (reachable through SHT_SYMTAB_SHNDX) never collide with them.  The SHN_
   values below are the widened ones; SHN_FILE_ gives the raw 16-bit form.  */
#ifndef KEL_ELF_COMMON_H
#define KEL_ELF_COMMON_H

#include <stdint.h>

/* ---- e_ident ---- */

#define EI_NIDENT 16
/* These are byte offsets into e_ident, not values. Bytes 0 to 3 hold the magic, 4 to 8 describe
   the file, and the padding runs from EI_PAD to the end of the 16-byte array, 7 bytes in all. */
#define EI_MAG0 0
#define EI_MAG1 1
#define EI_MAG2 2
#define EI_MAG3 3
#define EI_CLASS 4
#define EI_DATA 5
#define EI_VERSION 6
#define EI_OSABI 7
#define EI_ABIVERSION 8
#define EI_PAD 9

#define ELFMAG0 0x7f
#define ELFMAG1 'E'
#define ELFMAG2 'L'
#define ELFMAG3 'F'
/* The first byte is written in octal because an octal escape takes at most three digits. A
   hexadecimal escape would take the following E as another digit and no longer give 0x7f. */
#define ELFMAG "\177ELF"
/* The length leaves out the string's terminating NUL. Comparing sizeof (ELFMAG) bytes would
   compare 5, and the fifth byte of e_ident is the class, which is not zero in a 32-bit or 64-bit
   file. */
#define SELFMAG 4

#define ELFCLASSNONE 0
/* The class fixes the width and layout of the records after e_ident, so it must be known before
   the rest of the header can be read. It also decides between the ELF32_R_ and ELF64_R_ macros
   below. */
#define ELFCLASS32 1
#define ELFCLASS64 2

#define ELFDATANONE 0
#define ELFDATA2LSB 1
#define ELFDATA2MSB 2

#define EV_NONE 0
#define EV_CURRENT 1

#define ELFOSABI_NONE 0
#define ELFOSABI_HPUX 1
#define ELFOSABI_NETBSD 2
#define ELFOSABI_GNU 3
/* Same value as ELFOSABI_GNU, so a switch can have a case for only one of the two names. */
#define ELFOSABI_LINUX 3
#define ELFOSABI_SOLARIS 6
#define ELFOSABI_AIX 7
#define ELFOSABI_IRIX 8
#define ELFOSABI_FREEBSD 9
#define ELFOSABI_TRU64 10
#define ELFOSABI_MODESTO 11
#define ELFOSABI_OPENBSD 12
#define ELFOSABI_OPENVMS 13
#define ELFOSABI_NSK 14
#define ELFOSABI_AROS 15
#define ELFOSABI_FENIXOS 16
#define ELFOSABI_CLOUDABI 17
#define ELFOSABI_ARM_AEABI 64
#define ELFOSABI_ARM 97
#define ELFOSABI_STANDALONE 255

/* ---- e_type ---- */

#define ET_NONE 0
#define ET_REL 1
#define ET_EXEC 2
#define ET_DYN 3
#define ET_CORE 4
#define ET_LOOS 0xfe00
#define ET_HIOS 0xfeff
#define ET_LOPROC 0xff00
#define ET_HIPROC 0xffff

/* ---- e_machine ---- */

#define EM_NONE 0
#define EM_M32 1
#define EM_SPARC 2
#define EM_386 3
#define EM_68K 4
#define EM_88K 5
#define EM_IAMCU 6
/* Shares the value 6 with EM_IAMCU. The number alone cannot tell the two names apart, and they
   cannot both be case labels in one switch. */
#define EM_486 6
#define EM_860 7
#define EM_MIPS 8
#define EM_S370 9
#define EM_MIPS_RS3_LE 10
#define EM_OLD_SPARCV9 11
#define EM_PARISC 15
#define EM_SPARC32PLUS 18
#define EM_PPC 20
#define EM_PPC64 21
#define EM_S390 22
#define EM_ARM 40
#define EM_SH 42
#define EM_SPARCV9 43
#define EM_IA_64 50
#define EM_X86_64 62
#define EM_L1OM 180
#define EM_K1OM 181
#define EM_AARCH64 183
#define EM_RISCV 243

/* ---- Program headers ---- */

/* e_phnum escape: the real count is in sh_info of section header 0.  */
#define PN_XNUM 0xffff

#define PT_NULL 0
#define PT_LOAD 1
#define PT_DYNAMIC 2
#define PT_INTERP 3
#define PT_NOTE 4
#define PT_SHLIB 5
#define PT_PHDR 6
#define PT_TLS 7
#define PT_LOOS 0x60000000u
#define PT_HIOS 0x6fffffffu
#define PT_LOPROC 0x70000000u
#define PT_HIPROC 0x7fffffffu
#define PT_GNU_EH_FRAME 0x6474e550u
#define PT_GNU_STACK 0x6474e551u
#define PT_GNU_RELRO 0x6474e552u
#define PT_SUNW_EH_FRAME PT_GNU_EH_FRAME

/* The permission bits are not in the same places as the section flags. A readable, executable
   segment has flags 4 + 1 = 5, but 5 read as section flags would mean SHF_WRITE and SHF_EXECINSTR.
   Translate bit by bit, never by copying the word. */
#define PF_X 0x1u
#define PF_W 0x2u
#define PF_R 0x4u
#define PF_MASKOS 0x0ff00000u
#define PF_MASKPROC 0xf0000000u

/* ---- Section indexes (widened) ---- */

/* The widening of a raw 16-bit reserved index: 0xff00-0xffff become
   0xffffff00-0xffffffff.  */
#define SHN_WIDEN(x) ((unsigned int)(x) - 0x10000u)

/* Index 0 lies outside the reserved range and is the same in both forms. It must not go through
   SHN_WIDEN, which would turn 0 into 0xffff0000. Only raw values from 0xff00 upwards may be
   widened: 0xfff1 - 0x10000 wraps in 32 bits to 0xfffffff1, which is SHN_ABS. */
#define SHN_UNDEF 0u
#define SHN_LORESERVE 0xffffff00u
#define SHN_LOPROC 0xffffff00u
#define SHN_BEFORE 0xffffff00u
#define SHN_AFTER 0xffffff01u
#define SHN_HIPROC 0xffffff1fu
#define SHN_LOOS 0xffffff20u
#define SHN_HIOS 0xffffff3fu
#define SHN_ABS 0xfffffff1u
#define SHN_COMMON 0xfffffff2u
/* Equal to SHN_HIRESERVE, since the escape value is also the last reserved index. In a symbol it
   is no section at all: it says that the real index is in the SHT_SYMTAB_SHNDX table. */
#define SHN_XINDEX 0xffffffffu
#define SHN_HIRESERVE 0xffffffffu
/* This value is inside the SHN_LOPROC to SHN_HIPROC range, so it has this meaning only for x86-64
   files. */
#define SHN_X86_64_LCOMMON 0xffffff02u

/* Marker indexes of copied absolute symbols, translated by the symbol
   writer.  */
#define SHN_MAP_SYMTAB 0xffffff40u
/* The markers run from 0xffffff40 to 0xffffff44, just above SHN_HIOS and below SHN_ABS, so they
   equal none of the other indexes here. They have no SHN_FILE_ form, because they stand for a
   table whose real index must replace them before a symbol is written. */
#define SHN_MAP_DYNSYMTAB 0xffffff41u
#define SHN_MAP_STRTAB 0xffffff42u
#define SHN_MAP_SHSTRTAB 0xffffff43u
#define SHN_MAP_SYMTAB_SHNDX 0xffffff44u

/* The raw 16-bit file values of the reserved indexes.  */
#define SHN_FILE_LORESERVE 0xff00u
/* Each raw value is the low 16 bits of its widened form, for example 0xfffffff2 & 0xffff = 0xfff2.
   Compare fields taken straight from the file with these, and indexes held in the library with the
   SHN_ values; a mixed comparison never matches. */
#define SHN_FILE_BEFORE 0xff00u
#define SHN_FILE_AFTER 0xff01u
#define SHN_FILE_ABS 0xfff1u
#define SHN_FILE_COMMON 0xfff2u
#define SHN_FILE_XINDEX 0xffffu
#define SHN_FILE_X86_64_LCOMMON 0xff02u

/* ---- Section types ---- */

#define SHT_NULL 0u
#define SHT_PROGBITS 1u
#define SHT_SYMTAB 2u
#define SHT_STRTAB 3u
#define SHT_RELA 4u
#define SHT_HASH 5u
#define SHT_DYNAMIC 6u
#define SHT_NOTE 7u
/* A section of this type has a size in memory but no bytes in the file, so its sh_size must not be
   used to read contents or to advance a file offset. */
#define SHT_NOBITS 8u
#define SHT_REL 9u
#define SHT_SHLIB 10u
#define SHT_DYNSYM 11u
#define SHT_INIT_ARRAY 14u
#define SHT_FINI_ARRAY 15u
#define SHT_PREINIT_ARRAY 16u
/* The contents are an array of 32-bit words: the first holds the GRP_ flags and the others are
   section indexes. These are full-width indexes, so they need no widening. */
#define SHT_GROUP 17u
#define SHT_SYMTAB_SHNDX 18u
#define SHT_RELR 19u
#define SHT_NUM 19u
#define SHT_LOOS 0x60000000u
#define SHT_GNU_INCREMENTAL_INPUTS 0x6fff4700u
#define SHT_GNU_ATTRIBUTES 0x6ffffff5u
#define SHT_GNU_HASH 0x6ffffff6u
#define SHT_GNU_LIBLIST 0x6ffffff7u
#define SHT_CHECKSUM 0x6ffffff8u
#define SHT_SUNW_move 0x6ffffffau
#define SHT_SUNW_COMDAT 0x6ffffffbu
#define SHT_SUNW_syminfo 0x6ffffffcu
#define SHT_GNU_verdef 0x6ffffffdu
#define SHT_GNU_verneed 0x6ffffffeu
#define SHT_GNU_versym 0x6fffffffu
/* The bound is inclusive and equals SHT_GNU_versym. A range test written with < would leave that
   type out. */
#define SHT_HIOS 0x6fffffffu
#define SHT_LOPROC 0x70000000u
#define SHT_X86_64_UNWIND 0x70000001u
#define SHT_HIPROC 0x7fffffffu
#define SHT_LOUSER 0x80000000u
#define SHT_HIUSER 0xffffffffu

/* ---- Section flags ---- */

#define SHF_WRITE 0x1u
/* The flags are 32-bit unsigned constants, while sh_flags is 64 bits wide in a 64-bit file.
   ~SHF_ALLOC is 0xfffffffd, and masking a 64-bit word with it clears the upper 32 bits too; widen
   the constant before inverting it if they must be kept. */
#define SHF_ALLOC 0x2u
#define SHF_EXECINSTR 0x4u
#define SHF_MERGE 0x10u
#define SHF_STRINGS 0x20u
#define SHF_INFO_LINK 0x40u
#define SHF_LINK_ORDER 0x80u
#define SHF_OS_NONCONFORMING 0x100u
#define SHF_GROUP 0x200u
#define SHF_TLS 0x400u
/* The contents of such a section start with a compression header, whose type field takes an
   ELFCOMPRESS_ value. The section's sh_size counts the compressed bytes and the header; the
   uncompressed size is in the header. */
#define SHF_COMPRESSED 0x800u
#define SHF_MASKOS 0x0ff00000u
#define SHF_MASKPROC 0xf0000000u
/* This flag, SHF_ORDERED and SHF_EXCLUDE are all inside SHF_MASKPROC. Code that clears or rejects
   the processor bits as a group affects all three. */
#define SHF_X86_64_LARGE 0x10000000u
#define SHF_ORDERED 0x40000000u
#define SHF_EXCLUDE 0x80000000u

/* ---- Section groups ---- */

#define GRP_COMDAT 0x1u
#define GRP_MASKOS 0x0ff00000u
#define GRP_MASKPROC 0xf0000000u

/* ---- Compressed sections ---- */

#define ELFCOMPRESS_ZLIB 1u
#define ELFCOMPRESS_LOOS 0x60000000u
#define ELFCOMPRESS_HIOS 0x6fffffffu
#define ELFCOMPRESS_LOPROC 0x70000000u
#define ELFCOMPRESS_HIPROC 0x7fffffffu

/* ---- Symbols ---- */

#define STN_UNDEF 0u

#define STB_LOCAL 0
#define STB_GLOBAL 1
#define STB_WEAK 2
#define STB_LOOS 10
/* Takes the first OS-specific binding, so 10 has this meaning only under an OS ABI that defines
   it. The same holds for STT_GNU_IFUNC and STT_LOOS among the types. */
#define STB_GNU_UNIQUE 10
#define STB_HIOS 12
#define STB_LOPROC 13
#define STB_HIPROC 15

#define STT_NOTYPE 0
#define STT_OBJECT 1
#define STT_FUNC 2
#define STT_SECTION 3
#define STT_FILE 4
#define STT_COMMON 5
#define STT_TLS 6
#define STT_RELC 8
#define STT_SRELC 9
#define STT_LOOS 10
#define STT_GNU_IFUNC 10
#define STT_HIOS 12
#define STT_LOPROC 13
#define STT_HIPROC 15

#define STV_DEFAULT 0
#define STV_INTERNAL 1
#define STV_HIDDEN 2
#define STV_PROTECTED 3

/* The binding is the high half of st_info and the type the low half: 0x12 gives 1 and 2,
   STB_GLOBAL and STT_FUNC. The high half is not masked, so the byte must be passed unsigned; a
   negative char would be sign-extended and give a huge binding. */
#define ELF_ST_BIND(val) (((unsigned int)(val)) >> 4)
#define ELF_ST_TYPE(val) ((val) & 0xf)
/* Only the type is masked. The binding must be 0 to 15 for the result to fit the byte: STB_WEAK
   with STT_OBJECT gives 0x20 + 1 = 0x21. */
#define ELF_ST_INFO(bind, type) (((bind) << 4) + ((type) & 0xf))
/* Visibility takes just the low two bits of st_other. The others can carry machine-specific data,
   so a change of visibility has to keep them. */
#define ELF_ST_VISIBILITY(v) ((v) & 0x3)

/* ---- Relocation info ---- */

#define ELF32_R_SYM(i) ((i) >> 8)
#define ELF32_R_TYPE(i) ((i) & 0xff)
/* The type gets 8 bits and the symbol index 24, so an index above 0xffffff loses its top bits.
   Symbol 5 with R_386_JUMP_SLOT gives 0x507. */
#define ELF32_R_INFO(s, t) (((s) << 8) + ((t) & 0xff))
/* The argument must have a 64-bit type, as shifting a 32-bit value by 32 is undefined in C. */
#define ELF64_R_SYM(i) ((i) >> 32)
#define ELF64_R_TYPE(i) ((i) & 0xffffffff)
/* The symbol is cast before the shift for the same reason. The type is added unmasked, so a
   negative or wider value would change the symbol half. Symbol 5 with type 7 gives
   0x0000000500000007. */
#define ELF64_R_INFO(s, t) (((uint64_t)(s) << 32) + (uint64_t)(t))

/* ---- Dynamic tags ---- */

#define DT_NULL 0
/* Ends the dynamic array: entries after the first DT_NULL are not part of it, even if the section
   has room for more. */
#define DT_NEEDED 1
#define DT_PLTRELSZ 2
#define DT_PLTGOT 3
#define DT_HASH 4
#define DT_STRTAB 5
#define DT_SYMTAB 6
#define DT_RELA 7
#define DT_RELASZ 8
#define DT_RELAENT 9
#define DT_STRSZ 10
#define DT_SYMENT 11
#define DT_INIT 12
#define DT_FINI 13
#define DT_SONAME 14
#define DT_RPATH 15
#define DT_SYMBOLIC 16
#define DT_REL 17
#define DT_RELSZ 18
#define DT_RELENT 19
#define DT_PLTREL 20
/* The value of this entry is itself a tag, DT_REL or DT_RELA, and tells which record layout the
   DT_JMPREL table uses. */
#define DT_DEBUG 21
#define DT_TEXTREL 22
#define DT_JMPREL 23
#define DT_BIND_NOW 24
#define DT_INIT_ARRAY 25
#define DT_FINI_ARRAY 26
#define DT_INIT_ARRAYSZ 27
#define DT_FINI_ARRAYSZ 28
#define DT_RUNPATH 29
#define DT_FLAGS 30
#define DT_ENCODING 32
/* Shares 32 with DT_ENCODING, so only one of the two can be a case label in a switch. */
#define DT_PREINIT_ARRAY 32
#define DT_PREINIT_ARRAYSZ 33
#define DT_LOOS 0x6000000dul
#define DT_HIOS 0x6ffff000ul
/* The tags from here to DT_VERNEEDNUM are above DT_HIOS, so a test for DT_LOOS to DT_HIOS does not
   catch them. Entries in the DT_VALRNG range hold plain values, and those in the DT_ADDRRNG range
   hold addresses, which must be adjusted if the image moves. */
#define DT_VALRNGLO 0x6ffffd00ul
#define DT_GNU_PRELINKED 0x6ffffdf5ul
#define DT_GNU_CONFLICTSZ 0x6ffffdf6ul
#define DT_GNU_LIBLISTSZ 0x6ffffdf7ul
#define DT_CHECKSUM 0x6ffffdf8ul
#define DT_PLTPADSZ 0x6ffffdf9ul
#define DT_MOVEENT 0x6ffffdfaul
#define DT_MOVESZ 0x6ffffdfbul
#define DT_FEATURE 0x6ffffdfcul
#define DT_POSFLAG_1 0x6ffffdfdul
#define DT_SYMINSZ 0x6ffffdfeul
#define DT_SYMINENT 0x6ffffdfful
#define DT_VALRNGHI 0x6ffffdfful
#define DT_ADDRRNGLO 0x6ffffe00ul
#define DT_GNU_HASH 0x6ffffef5ul
#define DT_TLSDESC_PLT 0x6ffffef6ul
#define DT_TLSDESC_GOT 0x6ffffef7ul
#define DT_GNU_CONFLICT 0x6ffffef8ul
#define DT_GNU_LIBLIST 0x6ffffef9ul
#define DT_CONFIG 0x6ffffefaul
#define DT_DEPAUDIT 0x6ffffefbul
#define DT_AUDIT 0x6ffffefcul
#define DT_PLTPAD 0x6ffffefdul
#define DT_MOVETAB 0x6ffffefeul
#define DT_SYMINFO 0x6ffffefful
#define DT_ADDRRNGHI 0x6ffffefful
#define DT_RELACOUNT 0x6ffffff9ul
#define DT_RELCOUNT 0x6ffffffaul
#define DT_FLAGS_1 0x6ffffffbul
#define DT_VERDEF 0x6ffffffcul
#define DT_VERDEFNUM 0x6ffffffdul
#define DT_VERNEED 0x6ffffffeul
#define DT_VERNEEDNUM 0x6ffffffful
#define DT_VERSYM 0x6ffffff0ul
#define DT_LOPROC 0x70000000ul
#define DT_HIPROC 0x7ffffffful
/* This tag, DT_USED and DT_FILTER are inside the processor range, and DT_FILTER equals DT_HIPROC.
   They have to be tested before any general handling of DT_LOPROC to DT_HIPROC. */
#define DT_AUXILIARY 0x7ffffffdul
#define DT_USED 0x7ffffffeul
#define DT_FILTER 0x7ffffffful

/* DT_FLAGS bits.  */
#define DF_ORIGIN 0x1u
#define DF_SYMBOLIC 0x2u
#define DF_TEXTREL 0x4u
/* Immediate binding can be asked for by the DT_BIND_NOW tag, by this bit in DT_FLAGS or by
   DF_1_NOW in DT_FLAGS_1. The bits are not interchangeable: 0x8 in DT_FLAGS_1 is DF_1_NODELETE. */
#define DF_BIND_NOW 0x8u
#define DF_STATIC_TLS 0x10u

/* DT_FLAGS_1 bits.  */
#define DF_1_NOW 0x1u
#define DF_1_GLOBAL 0x2u
#define DF_1_GROUP 0x4u
#define DF_1_NODELETE 0x8u
#define DF_1_LOADFLTR 0x10u
#define DF_1_INITFIRST 0x20u
#define DF_1_NOOPEN 0x40u
#define DF_1_ORIGIN 0x80u
#define DF_1_DIRECT 0x100u
#define DF_1_TRANS 0x200u
#define DF_1_INTERPOSE 0x400u
#define DF_1_NODEFLIB 0x800u
#define DF_1_NODUMP 0x1000u
#define DF_1_CONFALT 0x2000u
#define DF_1_ENDFILTEE 0x4000u
#define DF_1_DISPRELDNE 0x8000u
#define DF_1_DISPRELPND 0x10000u
#define DF_1_NODIRECT 0x20000u
#define DF_1_IGNMULDEF 0x40000u
#define DF_1_NOKSYMS 0x80000u
#define DF_1_NOHDR 0x100000u
#define DF_1_EDITED 0x200000u
#define DF_1_NORELOC 0x400000u
#define DF_1_SYMINTPOSE 0x800000u
#define DF_1_GLOBAUDIT 0x1000000u
#define DF_1_SINGLETON 0x2000000u
#define DF_1_STUB 0x4000000u
#define DF_1_PIE 0x8000000u

/* DT_FEATURE and DT_POSFLAG_1 bits.  */
#define DTF_1_PARINIT 0x1u
#define DTF_1_CONFEXP 0x2u
/* The DF_P1_ bits belong to DT_POSFLAG_1 and have the same values as the DTF_1_ bits of
   DT_FEATURE, so the tag decides the meaning. DT_POSFLAG_1 applies to the entry right after it,
   which makes the order of the two significant. */
#define DF_P1_LAZYLOAD 0x1u
#define DF_P1_GROUPPERM 0x2u

/* ---- Symbol versions ---- */

#define VER_DEF_NONE 0
#define VER_DEF_CURRENT 1
#define VER_NEED_NONE 0
#define VER_NEED_CURRENT 1
#define VER_FLG_BASE 0x1u
#define VER_FLG_WEAK 0x2u
#define VER_FLG_INFO 0x4u
#define VER_NDX_LOCAL 0u
#define VER_NDX_GLOBAL 1u
/* The top bit of a version entry is a flag and the other 15 are the index: 0x8003 is version 3,
   hidden. Mask with VERSYM_VERSION before comparing with VER_NDX_LOCAL or VER_NDX_GLOBAL. */
#define VERSYM_HIDDEN 0x8000u
#define VERSYM_VERSION 0x7fffu

/* ---- Notes ---- */

#define NT_PRSTATUS 1
/* Note types are unique only within one owner name. The value 1 is NT_PRSTATUS, NT_VERSION,
   NT_GNU_ABI_TAG and NT_NETBSDCORE_PROCINFO in this list, so the name of the note must be checked
   before its type. */
#define NT_FPREGSET 2
#define NT_PRFPREG 2
#define NT_PRPSINFO 3
#define NT_TASKSTRUCT 4
#define NT_AUXV 6
#define NT_PSTATUS 10
#define NT_FPREGS 12
#define NT_PSINFO 13
#define NT_LWPSTATUS 16
#define NT_LWPSINFO 17
#define NT_WIN32PSTATUS 18
#define NT_PRXFPREG 0x46e62b7f
#define NT_386_TLS 0x200
#define NT_386_IOPERM 0x201
#define NT_X86_XSTATE 0x202
#define NT_SIGINFO 0x53494749
#define NT_FILE 0x46494c45
#define NT_VERSION 1
#define NT_ARCH 2

#define NT_GNU_ABI_TAG 1
#define NT_GNU_HWCAP 2
#define NT_GNU_BUILD_ID 3
#define NT_GNU_GOLD_VERSION 4
#define NT_GNU_PROPERTY_TYPE_0 5

#define NT_STAPSDT 3

#define NT_FREEBSD_THRMISC 7
#define NT_FREEBSD_PROCSTAT_PROC 8
#define NT_FREEBSD_PROCSTAT_FILES 9
#define NT_FREEBSD_PROCSTAT_VMMAP 10
#define NT_FREEBSD_PROCSTAT_GROUPS 11
#define NT_FREEBSD_PROCSTAT_UMASK 12
#define NT_FREEBSD_PROCSTAT_RLIMIT 13
#define NT_FREEBSD_PROCSTAT_OSREL 14
#define NT_FREEBSD_PROCSTAT_PSSTRINGS 15
#define NT_FREEBSD_PROCSTAT_AUXV 16

#define NT_NETBSDCORE_PROCINFO 1
#define NT_NETBSDCORE_FIRSTMACH 32

#define NT_OPENBSD_PROCINFO 10
#define NT_OPENBSD_AUXV 11
#define NT_OPENBSD_REGS 20
#define NT_OPENBSD_FPREGS 21
#define NT_OPENBSD_XFPREGS 22
#define NT_OPENBSD_WCOOKIE 23

/* These two are not note types. They are property types found inside the descriptor of an
   NT_GNU_PROPERTY_TYPE_0 note. */
#define NT_GNU_PROPERTY_X86_ISA_1_USED 0xc0000000u
#define NT_GNU_PROPERTY_X86_ISA_1_NEEDED 0xc0000001u

/* ---- Object attributes ---- */

#define OBJ_ATTR_PROC 0
#define OBJ_ATTR_GNU 1
#define OBJ_ATTR_FIRST OBJ_ATTR_PROC
/* An inclusive bound: a loop over the vendors must run while the index is <= OBJ_ATTR_LAST, which
   gives 0 and 1. */
#define OBJ_ATTR_LAST OBJ_ATTR_GNU
#define NUM_KNOWN_OBJ_ATTRIBUTES 71
#define Tag_NULL 0
#define Tag_File 1
#define Tag_Section 2
#define Tag_Symbol 3
#define Tag_compatibility 32

/* ---- x86-64 relocation types ---- */

#define R_X86_64_NONE 0
#define R_X86_64_64 1
#define R_X86_64_PC32 2
#define R_X86_64_GOT32 3
#define R_X86_64_PLT32 4
#define R_X86_64_COPY 5
#define R_X86_64_GLOB_DAT 6
#define R_X86_64_JUMP_SLOT 7
#define R_X86_64_RELATIVE 8
#define R_X86_64_GOTPCREL 9
#define R_X86_64_32 10
/* The 32-bit field is sign-extended to 64 bits, while that of R_X86_64_32 is zero-extended, so the
   overflow checks differ. 0xffffffff80000000 fits here but not there, and 0x80000000 fits there
   but not here. */
#define R_X86_64_32S 11
#define R_X86_64_16 12
#define R_X86_64_PC16 13
#define R_X86_64_8 14
#define R_X86_64_PC8 15
#define R_X86_64_DTPMOD64 16
#define R_X86_64_DTPOFF64 17
#define R_X86_64_TPOFF64 18
#define R_X86_64_TLSGD 19
#define R_X86_64_TLSLD 20
#define R_X86_64_DTPOFF32 21
#define R_X86_64_GOTTPOFF 22
#define R_X86_64_TPOFF32 23
#define R_X86_64_PC64 24
#define R_X86_64_GOTOFF64 25
#define R_X86_64_GOTPC32 26
#define R_X86_64_GOT64 27
#define R_X86_64_GOTPCREL64 28
#define R_X86_64_GOTPC64 29
#define R_X86_64_GOTPLT64 30
#define R_X86_64_PLTOFF64 31
#define R_X86_64_SIZE32 32
#define R_X86_64_SIZE64 33
#define R_X86_64_GOTPC32_TLSDESC 34
#define R_X86_64_TLSDESC_CALL 35
#define R_X86_64_TLSDESC 36
#define R_X86_64_IRELATIVE 37
#define R_X86_64_RELATIVE64 38
#define R_X86_64_PC32_BND 39
#define R_X86_64_PLT32_BND 40
#define R_X86_64_GOTPCRELX 41
#define R_X86_64_REX_GOTPCRELX 42
/* One past the last number of the unbroken run 0 to 42, so it can bound a table indexed by type.
   The two VT types at 250 and 251 are outside that run and need their own check. */
#define R_X86_64_max 43
#define R_X86_64_GNU_VTINHERIT 250
#define R_X86_64_GNU_VTENTRY 251

/* ---- i386 relocation types ---- */

#define R_386_NONE 0
/* Relocation numbers mean nothing without the machine: 9 is R_386_GOTOFF here but
   R_X86_64_GOTPCREL above. */
#define R_386_32 1
#define R_386_PC32 2
#define R_386_GOT32 3
#define R_386_PLT32 4
#define R_386_COPY 5
#define R_386_GLOB_DAT 6
#define R_386_JUMP_SLOT 7
#define R_386_RELATIVE 8
#define R_386_GOTOFF 9
#define R_386_GOTPC 10
#define R_386_32PLT 11
/* The numbers jump from 11 to 14 here, and later from 43 to 200 and 250, so a table without gaps
   cannot be indexed directly by type. */
#define R_386_TLS_TPOFF 14
#define R_386_TLS_IE 15
#define R_386_TLS_GOTIE 16
#define R_386_TLS_LE 17
#define R_386_TLS_GD 18
#define R_386_TLS_LDM 19
#define R_386_16 20
#define R_386_PC16 21
#define R_386_8 22
#define R_386_PC8 23
#define R_386_TLS_GD_32 24
#define R_386_TLS_GD_PUSH 25
#define R_386_TLS_GD_CALL 26
#define R_386_TLS_GD_POP 27
#define R_386_TLS_LDM_32 28
#define R_386_TLS_LDM_PUSH 29
#define R_386_TLS_LDM_CALL 30
#define R_386_TLS_LDM_POP 31
#define R_386_TLS_LDO_32 32
#define R_386_TLS_IE_32 33
#define R_386_TLS_LE_32 34
#define R_386_TLS_DTPMOD32 35
#define R_386_TLS_DTPOFF32 36
/* R_386_TLS_TPOFF32 below and R_386_TLS_TPOFF give the thread-pointer offset with opposite signs,
   so one cannot replace the other without changing the code that uses the value. */
#define R_386_TLS_TPOFF32 37
#define R_386_SIZE32 38
#define R_386_TLS_GOTDESC 39
#define R_386_TLS_DESC_CALL 40
#define R_386_TLS_DESC 41
#define R_386_IRELATIVE 42
#define R_386_GOT32X 43
#define R_386_USED_BY_INTEL_200 200
#define R_386_GNU_VTINHERIT 250
#define R_386_GNU_VTENTRY 251

#endif /* KEL_ELF_COMMON_H */
