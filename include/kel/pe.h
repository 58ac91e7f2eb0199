/* kel: constants of PE images and COFF files, and the internal form of
   the PE optional header.  */
#ifndef KEL_PE_H
#define KEL_PE_H

#include <stdint.h>

#include "kel/kel-config.h"

KEL_BEGIN_DECLS

/* ---- Signatures and magic numbers ---- */

#define IMAGE_DOS_SIGNATURE 0x5a4du /* "MZ" */
#define IMAGE_NT_SIGNATURE 0x4550u  /* "PE\0\0" */
#define IMAGE_NT_OPTIONAL_HDR_MAGIC 0x10bu   /* PE32 */
#define IMAGE_NT_OPTIONAL_HDR64_MAGIC 0x20bu /* PE32+ */
#define IMAGE_NUMBEROF_DIRECTORY_ENTRIES 16

/* First words of a short import-library member.  */
#define IMPORT_OBJECT_HDR_SIG1 0x0000u
#define IMPORT_OBJECT_HDR_SIG2 0xffffu

/* Offset of e_lfanew in the DOS header.  */
#define PE_DOS_LFANEW_OFFSET 0x3c

/* ---- Machines (COFF file header) ---- */

#define IMAGE_FILE_MACHINE_UNKNOWN 0x0u
#define IMAGE_FILE_MACHINE_I386 0x14cu
#define IMAGE_FILE_MACHINE_AMD64 0x8664u
/* Other COFF magic numbers the i386 target accepts.  */
#define COFF_I386_MAGIC_154 0x154u
#define COFF_I386_MAGIC_175 0x175u
#define COFF_I386_MAGIC_10D 0x10du

/* ---- File header characteristics ---- */

#define IMAGE_FILE_RELOCS_STRIPPED 0x0001u
#define IMAGE_FILE_EXECUTABLE_IMAGE 0x0002u
#define IMAGE_FILE_LINE_NUMS_STRIPPED 0x0004u
#define IMAGE_FILE_LOCAL_SYMS_STRIPPED 0x0008u
#define IMAGE_FILE_LARGE_ADDRESS_AWARE 0x0020u
#define IMAGE_FILE_32BIT_MACHINE 0x0100u
#define IMAGE_FILE_DEBUG_STRIPPED 0x0200u
#define IMAGE_FILE_SYSTEM 0x1000u
#define IMAGE_FILE_DLL 0x2000u

/* ---- Section characteristics ---- */

#define STYP_DSECT 0x00000001u
#define STYP_NOLOAD 0x00000002u
#define STYP_GROUP 0x00000004u
#define IMAGE_SCN_TYPE_NO_PAD 0x00000008u
#define STYP_COPY 0x00000010u
#define IMAGE_SCN_CNT_CODE 0x00000020u
#define IMAGE_SCN_CNT_INITIALIZED_DATA 0x00000040u
#define IMAGE_SCN_CNT_UNINITIALIZED_DATA 0x00000080u
#define IMAGE_SCN_LNK_OTHER 0x00000100u
#define IMAGE_SCN_LNK_INFO 0x00000200u
#define STYP_OVER 0x00000400u
#define IMAGE_SCN_LNK_REMOVE 0x00000800u
#define IMAGE_SCN_LNK_COMDAT 0x00001000u
#define IMAGE_SCN_ALIGN_MASK 0x00f00000u
#define IMAGE_SCN_ALIGN_SHIFT 20
#define IMAGE_SCN_LNK_NRELOC_OVFL 0x01000000u
#define IMAGE_SCN_MEM_DISCARDABLE 0x02000000u
#define IMAGE_SCN_MEM_NOT_CACHED 0x04000000u
#define IMAGE_SCN_MEM_NOT_PAGED 0x08000000u
#define IMAGE_SCN_MEM_SHARED 0x10000000u
#define IMAGE_SCN_MEM_EXECUTE 0x20000000u
#define IMAGE_SCN_MEM_READ 0x40000000u
#define IMAGE_SCN_MEM_WRITE 0x80000000u

/* ---- Data directory indexes ---- */

#define PE_EXPORT_TABLE 0
#define PE_IMPORT_TABLE 1
#define PE_RESOURCE_TABLE 2
#define PE_EXCEPTION_TABLE 3
#define PE_CERTIFICATE_TABLE 4
#define PE_BASE_RELOCATION_TABLE 5
#define PE_DEBUG_DATA 6
#define PE_ARCHITECTURE 7
#define PE_GLOBAL_PTR 8
#define PE_TLS_TABLE 9
#define PE_LOAD_CONFIG_TABLE 10
#define PE_BOUND_IMPORT_TABLE 11
#define PE_IMPORT_ADDRESS_TABLE 12
#define PE_DELAY_IMPORT_DESCRIPTOR 13
#define PE_CLR_RUNTIME_HEADER 14

/* ---- Sizes of the external records ---- */

#define PE_DOS_HEADER_SIZE 64
#define PE_DOS_STUB_SIZE 64
#define PEI_FILHSZ 152 /* DOS header, stub, signature, COFF header */
#define COFF_FILHSZ 20 /* the COFF file header alone */
#define PE_SIGNATURE_AND_FILHSZ 24
#define PE32_AOUTSZ 224
#define PE32PLUS_AOUTSZ 240
#define COFF_SCNHSZ 40
#define COFF_SYMESZ 18
#define COFF_AUXESZ 18
#define COFF_RELSZ 10
#define COFF_LINESZ 6
#define COFF_FILNMLEN 18
#define PE_DEBUGDIR_SIZE 28

/* ---- Internal records ---- */

typedef struct pe_data_directory {
  uint64_t VirtualAddress;
  uint64_t Size;
} pe_data_directory;

/* The PE part of the optional header, every field widened.  */
typedef struct pe_opthdr {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint64_t SizeOfCode;
  uint64_t SizeOfInitializedData;
  uint64_t SizeOfUninitializedData;
  uint64_t AddressOfEntryPoint;
  uint64_t BaseOfCode;
  uint64_t BaseOfData; /* PE32 only */
  uint64_t ImageBase;
  uint64_t SectionAlignment;
  uint64_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Reserved1;
  uint64_t SizeOfImage;
  uint64_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  pe_data_directory DataDirectory[IMAGE_NUMBEROF_DIRECTORY_ENTRIES];
} pe_opthdr;

/* One entry of the debug directory.  */
typedef struct pe_debug_directory {
  uint64_t Characteristics;
  uint64_t TimeDateStamp;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint64_t Type;
  uint64_t SizeOfData;
  uint64_t AddressOfRawData;
  uint64_t PointerToRawData;
} pe_debug_directory;

/* A CodeView record: its first word, the signature (a GUID with its first
   three fields in printing order, or the 4 bytes of an NB10 record) and
   the age.  */
typedef struct codeview_info {
  uint32_t cv_signature;
  uint8_t signature[16];
  uint32_t signature_length;
  uint32_t age;
} codeview_info;

#define CVINFO_PDB70_CVSIGNATURE 0x53445352u /* "RSDS" */
#define CVINFO_PDB20_CVSIGNATURE 0x3031424eu /* "NB10" */
#define PE_IMAGE_DEBUG_TYPE_CODEVIEW 2

KEL_END_DECLS

#endif /* KEL_PE_H */
