/* The on-file layouts of the records of COFF files and PE images, as
   arrays of bytes, one array per field with the field's width.  Every
   multi-byte field is little-endian and is read and written with the
   byte-order accessors of the object's target, so these records have no
   alignment and no host byte order of their own.  C-compatible.  */
#ifndef KEL_COFF_EXTERNAL_H
#define KEL_COFF_EXTERNAL_H

#include <stdint.h>

/* ---- Image prefix ---- */

/* The DOS header at the start of an image; e_lfanew is the file offset of
   the PE signature.  */
typedef struct {
  uint8_t e_magic[2];
  uint8_t e_cblp[2];
  uint8_t e_cp[2];
  uint8_t e_crlc[2];
  uint8_t e_cparhdr[2];
  uint8_t e_minalloc[2];
  uint8_t e_maxalloc[2];
  uint8_t e_ss[2];
  uint8_t e_sp[2];
  uint8_t e_csum[2];
  uint8_t e_ip[2];
  uint8_t e_cs[2];
  uint8_t e_lfarlc[2];
  uint8_t e_ovno[2];
  uint8_t e_res[4][2];
  uint8_t e_oemid[2];
  uint8_t e_oeminfo[2];
  uint8_t e_res2[10][2];
  uint8_t e_lfanew[4];
} pe_external_dos_header;

/* The COFF file header (at offset 0 of an object file; after the PE
   signature in an image).  */
typedef struct {
  uint8_t Machine[2];
  uint8_t NumberOfSections[2];
  uint8_t TimeDateStamp[4];
  uint8_t PointerToSymbolTable[4];
  uint8_t NumberOfSymbols[4];
  uint8_t SizeOfOptionalHeader[2];
  uint8_t Characteristics[2];
} coff_external_filehdr;

/* The PE signature and the COFF file header that follows it.  */
typedef struct {
  uint8_t Signature[4];
  coff_external_filehdr FileHeader;
} pe_external_nt_headers;

/* ---- Optional headers ---- */

typedef struct {
  uint8_t VirtualAddress[4];
  uint8_t Size[4];
} pe_external_data_directory;

/* The PE32 optional header (i386 images).  */
typedef struct {
  uint8_t Magic[2];
  uint8_t MajorLinkerVersion[1];
  uint8_t MinorLinkerVersion[1];
  uint8_t SizeOfCode[4];
  uint8_t SizeOfInitializedData[4];
  uint8_t SizeOfUninitializedData[4];
  uint8_t AddressOfEntryPoint[4];
  uint8_t BaseOfCode[4];
  uint8_t BaseOfData[4];
  uint8_t ImageBase[4];
  uint8_t SectionAlignment[4];
  uint8_t FileAlignment[4];
  uint8_t MajorOperatingSystemVersion[2];
  uint8_t MinorOperatingSystemVersion[2];
  uint8_t MajorImageVersion[2];
  uint8_t MinorImageVersion[2];
  uint8_t MajorSubsystemVersion[2];
  uint8_t MinorSubsystemVersion[2];
  uint8_t Reserved1[4];
  uint8_t SizeOfImage[4];
  uint8_t SizeOfHeaders[4];
  uint8_t CheckSum[4];
  uint8_t Subsystem[2];
  uint8_t DllCharacteristics[2];
  uint8_t SizeOfStackReserve[4];
  uint8_t SizeOfStackCommit[4];
  uint8_t SizeOfHeapReserve[4];
  uint8_t SizeOfHeapCommit[4];
  uint8_t LoaderFlags[4];
  uint8_t NumberOfRvaAndSizes[4];
  pe_external_data_directory DataDirectory[16];
} pe32_external_opthdr;

/* The PE32+ optional header (x86-64 images): no BaseOfData, and the image
   base and the stack and heap sizes 8 bytes wide.  */
typedef struct {
  uint8_t Magic[2];
  uint8_t MajorLinkerVersion[1];
  uint8_t MinorLinkerVersion[1];
  uint8_t SizeOfCode[4];
  uint8_t SizeOfInitializedData[4];
  uint8_t SizeOfUninitializedData[4];
  uint8_t AddressOfEntryPoint[4];
  uint8_t BaseOfCode[4];
  uint8_t ImageBase[8];
  uint8_t SectionAlignment[4];
  uint8_t FileAlignment[4];
  uint8_t MajorOperatingSystemVersion[2];
  uint8_t MinorOperatingSystemVersion[2];
  uint8_t MajorImageVersion[2];
  uint8_t MinorImageVersion[2];
  uint8_t MajorSubsystemVersion[2];
  uint8_t MinorSubsystemVersion[2];
  uint8_t Reserved1[4];
  uint8_t SizeOfImage[4];
  uint8_t SizeOfHeaders[4];
  uint8_t CheckSum[4];
  uint8_t Subsystem[2];
  uint8_t DllCharacteristics[2];
  uint8_t SizeOfStackReserve[8];
  uint8_t SizeOfStackCommit[8];
  uint8_t SizeOfHeapReserve[8];
  uint8_t SizeOfHeapCommit[8];
  uint8_t LoaderFlags[4];
  uint8_t NumberOfRvaAndSizes[4];
  pe_external_data_directory DataDirectory[16];
} pe32plus_external_opthdr;

/* ---- Sections, symbols, relocations, line numbers ---- */

typedef struct {
  uint8_t Name[8];
  uint8_t VirtualSize[4];
  uint8_t VirtualAddress[4];
  uint8_t SizeOfRawData[4];
  uint8_t PointerToRawData[4];
  uint8_t PointerToRelocations[4];
  uint8_t PointerToLinenumbers[4];
  uint8_t NumberOfRelocations[2];
  uint8_t NumberOfLinenumbers[2];
  uint8_t Characteristics[4];
} coff_external_scnhdr;

/* A name of 8 bytes, or a zero word and an offset into the string table.  */
typedef union {
  uint8_t ShortName[8];
  struct {
    uint8_t Zeroes[4];
    uint8_t Offset[4];
  } LongName;
} coff_external_name;

typedef struct {
  coff_external_name Name;
  uint8_t Value[4];
  uint8_t SectionNumber[2];
  uint8_t Type[2];
  uint8_t StorageClass[1];
  uint8_t NumberOfAuxSymbols[1];
} coff_external_syment;

/* An auxiliary symbol record in one of its three forms, chosen by the
   storage class and type of the symbol it follows.  */
typedef union {
  struct {
    uint8_t TagIndex[4];
    union {
      struct {
        uint8_t Linenumber[2];
        uint8_t Size[2];
      } LnSz;
      uint8_t TotalSize[4];
    } Misc;
    union {
      struct {
        uint8_t PointerToLinenumber[4];
        uint8_t EndIndex[4];
      } Function;
      uint8_t Dimension[4][2];
    } FcnAry;
    uint8_t TvIndex[2];
  } Sym;
  union {
    uint8_t Name[18];
    struct {
      uint8_t Zeroes[4];
      uint8_t Offset[4];
    } LongName;
  } File;
  struct {
    uint8_t Length[4];
    uint8_t NumberOfRelocations[2];
    uint8_t NumberOfLinenumbers[2];
    uint8_t CheckSum[4];
    uint8_t Number[2];
    uint8_t Selection[1];
    uint8_t Reserved[3];
  } Section;
} coff_external_auxent;

typedef struct {
  uint8_t VirtualAddress[4];
  uint8_t SymbolTableIndex[4];
  uint8_t Type[2];
} coff_external_reloc;

/* A symbol index when the line number is 0, else an address.  */
typedef struct {
  uint8_t Address[4];
  uint8_t Linenumber[2];
} coff_external_lineno;

/* ---- Import-library members ---- */

typedef struct {
  uint8_t Sig1[2];
  uint8_t Sig2[2];
  uint8_t Version[2];
  uint8_t Machine[2];
  uint8_t TimeDateStamp[4];
  uint8_t SizeOfData[4];
  uint8_t OrdinalOrHint[2];
  uint8_t Type[2];
} pe_external_import_header;

/* ---- Debug directory and CodeView records ---- */

typedef struct {
  uint8_t Characteristics[4];
  uint8_t TimeDateStamp[4];
  uint8_t MajorVersion[2];
  uint8_t MinorVersion[2];
  uint8_t Type[4];
  uint8_t SizeOfData[4];
  uint8_t AddressOfRawData[4];
  uint8_t PointerToRawData[4];
} pe_external_debugdir;

/* The fixed part of an RSDS CodeView record; the program-database name
   follows it.  */
typedef struct {
  uint8_t CvSignature[4];
  struct {
    uint8_t Data1[4];
    uint8_t Data2[2];
    uint8_t Data3[2];
    uint8_t Data4[8];
  } Guid;
  uint8_t Age[4];
} pe_external_cv_rsds;

/* The fixed part of an NB10 CodeView record; the name follows it.  */
typedef struct {
  uint8_t CvSignature[4];
  uint8_t Offset[4];
  uint8_t Signature[4];
  uint8_t Age[4];
} pe_external_cv_nb10;

/* An entry of the x86-64 function table (.pdata).  */
typedef struct {
  uint8_t BeginAddress[4];
  uint8_t EndAddress[4];
  uint8_t UnwindData[4];
} pex64_external_runtime_function;

/* The fixed head of x86-64 unwind information; the code slots follow.  */
typedef struct {
  uint8_t VersionFlags[1];
  uint8_t SizeOfPrologue[1];
  uint8_t CountOfCodes[1];
  uint8_t FrameRegisterOffset[1];
} pex64_external_unwind_info;

#endif /* KEL_COFF_EXTERNAL_H */
