// The private-data report of PE images: characteristics, the optional
// header, the data directory, the import and export tables, the x86-64
// exception table with its unwind information, the base relocations and
// the debug directory.  Every table is read from section contents and
// every offset into them is checked before it is used.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "coff/coff-internal.h"
#include "core/diag.h"
#include "core/file-range.h"
#include "core/heap.h"
#include "core/record.h"
#include "kel.h"
#include "kel/coff.h"

namespace {

const char *const kDirNames[16] = {
    "Export Directory [.edata (or where ever we found it)]",
    "Import Directory [parts of .idata]",
    "Resource Directory [.rsrc]",
    "Exception Directory [.pdata]",
    "Security Directory",
    "Base Relocation Directory [.reloc]",
    "Debug Directory",
    "Description Directory",
    "Special Directory",
    "Thread Storage Directory [.tls]",
    "Load Configuration Directory",
    "Bound Import Directory",
    "Import Address Table Directory",
    "Delay Import Directory",
    "CLR Runtime Header",
    "Reserved",
};

const char *subsystem_name(unsigned s) {
  switch (s) {
    case 0: return "unspecified";
    case 1: return "NT native";
    case 2: return "Windows GUI";
    case 3: return "Windows CUI";
    case 7: return "POSIX CUI";
    case 9: return "Wince CUI";
    case 10: return "EFI application";
    case 11: return "EFI boot service driver";
    case 12: return "EFI runtime driver";
    case 13: return "SAL runtime driver";
    case 14: return "XBOX";
    default: return nullptr;
  }
}

struct flag_text {
  uint32_t bit;
  const char *text;
};

constexpr flag_text kCharacteristics[] = {
    {0x1, "relocations stripped"}, {0x2, "executable"},
    {0x4, "line numbers stripped"}, {0x8, "symbols stripped"},
    {0x20, "large address aware"}, {0x80, "little endian"},
    {0x100, "32 bit words"}, {0x200, "debugging information removed"},
    {0x1000, "system file"}, {0x2000, "DLL"}, {0x8000, "big endian"},
};

const char *const kRelocTypes[16] = {
    "ABSOLUTE", "HIGH", "LOW", "HIGHLOW", "HIGHADJ", "MIPS_JMPADDR", "SECTION", "REL32",
    "RESERVED1", "MIPS_JMPADDR16", "DIR64", "HIGH3ADJ", "UNKNOWN", "UNKNOWN", "UNKNOWN",
    "UNKNOWN"};

const char *const kDebugTypes[12] = {"Unknown", "COFF", "CodeView", "FPO", "Misc",
                                     "Exception", "Fixup", "OMAP-to-SRC", "OMAP-from-SRC",
                                     "Borland", "Reserved", "CLSID"};

kel_section *containing(kel *obj, kel_vma addr) {
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    if (s->vma <= addr && addr - s->vma < s->size) return s;
  return nullptr;
}

// The contents of SEC on the heap, or null.
kel_heap_ptr<uint8_t> contents_of(kel *obj, kel_section *sec) {
  // A section with nothing in the file has nothing to show, however large
  // its header says it is: reading it would only allocate zeros.
  if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0) return nullptr;
  uint8_t *buf = nullptr;
  if (!kel_malloc_and_get_section(obj, sec, &buf)) {
    std::free(buf);
    return nullptr;
  }
  return kel_heap_ptr<uint8_t>(buf);
}

uint32_t w32(kel *obj, const uint8_t *p) { return static_cast<uint32_t>(obj->target->get_32(p)); }
uint16_t w16(kel *obj, const uint8_t *p) { return static_cast<uint16_t>(obj->target->get_16(p)); }

void print_vma(kel *obj, FILE *f, kel_vma v) { kel_fprintf_vma(obj, f, v); }

void print_header(kel *obj, FILE *f, bool is64) {
  const kel_pe_object_data *pe = kel_pe_data(obj);
  const pe_opthdr &h = pe->pe_opthdr;
  std::fprintf(f, _("\nCharacteristics 0x%x\n"), static_cast<unsigned>(pe->file_header_flags_read));
  for (const flag_text &t : kCharacteristics)
    if ((pe->file_header_flags_read & t.bit) != 0) std::fprintf(f, "\t%s\n", t.text);
  const time_t stamp = static_cast<time_t>(pe->coff.timestamp);
  const char *when = std::ctime(&stamp);
  std::fprintf(f, "\nTime/Date\t\t%s", when != nullptr ? when : "\n");
  std::fprintf(f, "Magic\t\t\t%04x", static_cast<unsigned>(h.Magic));
  if (h.Magic == 0x10b)
    std::fprintf(f, "\t(%s)", "PE32");
  else if (h.Magic == 0x20b)
    std::fprintf(f, "\t(%s)", "PE32+");
  else if (h.Magic == 0x107)
    std::fprintf(f, "\t(%s)", "ROM");
  std::fprintf(f, "\nMajorLinkerVersion\t%d\n", static_cast<int>(static_cast<int8_t>(h.MajorLinkerVersion)));
  std::fprintf(f, "MinorLinkerVersion\t%d\n", static_cast<int>(static_cast<int8_t>(h.MinorLinkerVersion)));
  std::fprintf(f, "SizeOfCode\t\t%08lx\n", static_cast<unsigned long>(h.SizeOfCode));
  std::fprintf(f, "SizeOfInitializedData\t%08lx\n", static_cast<unsigned long>(h.SizeOfInitializedData));
  std::fprintf(f, "SizeOfUninitializedData\t%08lx\n", static_cast<unsigned long>(h.SizeOfUninitializedData));
  std::fprintf(f, "AddressOfEntryPoint\t");
  print_vma(obj, f, h.AddressOfEntryPoint);
  std::fprintf(f, "\nBaseOfCode\t\t");
  print_vma(obj, f, h.BaseOfCode);
  if (!is64) {
    std::fprintf(f, "\nBaseOfData\t\t");
    print_vma(obj, f, h.BaseOfData);
  }
  std::fprintf(f, "\nImageBase\t\t");
  print_vma(obj, f, h.ImageBase);
  std::fprintf(f, "\nSectionAlignment\t");
  print_vma(obj, f, h.SectionAlignment);
  std::fprintf(f, "\nFileAlignment\t\t");
  print_vma(obj, f, h.FileAlignment);
  std::fprintf(f, "\nMajorOSystemVersion\t%d\n", static_cast<int>(static_cast<int16_t>(h.MajorOperatingSystemVersion)));
  std::fprintf(f, "MinorOSystemVersion\t%d\n", static_cast<int>(static_cast<int16_t>(h.MinorOperatingSystemVersion)));
  std::fprintf(f, "MajorImageVersion\t%d\n", static_cast<int>(static_cast<int16_t>(h.MajorImageVersion)));
  std::fprintf(f, "MinorImageVersion\t%d\n", static_cast<int>(static_cast<int16_t>(h.MinorImageVersion)));
  std::fprintf(f, "MajorSubsystemVersion\t%d\n", static_cast<int>(static_cast<int16_t>(h.MajorSubsystemVersion)));
  std::fprintf(f, "MinorSubsystemVersion\t%d\n", static_cast<int>(static_cast<int16_t>(h.MinorSubsystemVersion)));
  std::fprintf(f, "Win32Version\t\t%08lx\n", static_cast<unsigned long>(h.Reserved1));
  std::fprintf(f, "SizeOfImage\t\t%08lx\n", static_cast<unsigned long>(h.SizeOfImage));
  std::fprintf(f, "SizeOfHeaders\t\t%08lx\n", static_cast<unsigned long>(h.SizeOfHeaders));
  std::fprintf(f, "CheckSum\t\t%08lx\n", static_cast<unsigned long>(h.CheckSum));
  std::fprintf(f, "Subsystem\t\t%08x", static_cast<unsigned>(static_cast<int>(static_cast<int16_t>(h.Subsystem))));
  if (const char *name = subsystem_name(h.Subsystem)) std::fprintf(f, "\t(%s)", name);
  std::fprintf(f, "\nDllCharacteristics\t%08x\n", static_cast<unsigned>(h.DllCharacteristics));
  std::fprintf(f, "SizeOfStackReserve\t");
  print_vma(obj, f, h.SizeOfStackReserve);
  std::fprintf(f, "\nSizeOfStackCommit\t");
  print_vma(obj, f, h.SizeOfStackCommit);
  std::fprintf(f, "\nSizeOfHeapReserve\t");
  print_vma(obj, f, h.SizeOfHeapReserve);
  std::fprintf(f, "\nSizeOfHeapCommit\t");
  print_vma(obj, f, h.SizeOfHeapCommit);
  std::fprintf(f, "\nLoaderFlags\t\t%08lx\n", static_cast<unsigned long>(h.LoaderFlags));
  std::fprintf(f, "NumberOfRvaAndSizes\t%08lx\n", static_cast<unsigned long>(h.NumberOfRvaAndSizes));
  std::fprintf(f, "\nThe Data Directory\n");
  for (unsigned i = 0; i < 16; ++i) {
    std::fprintf(f, "Entry %1x ", i);
    print_vma(obj, f, h.DataDirectory[i].VirtualAddress);
    std::fprintf(f, " %08lx ", static_cast<unsigned long>(h.DataDirectory[i].Size));
    std::fprintf(f, "%s\n", kDirNames[i]);
  }
}

void print_imports(kel *obj, FILE *f, bool is64) {
  const pe_opthdr &h = kel_pe_data(obj)->pe_opthdr;
  const pe_data_directory &d = h.DataDirectory[1];
  kel_section *sec;
  kel_vma addr;
  if (d.VirtualAddress == 0 && d.Size == 0) {
    sec = kel_get_section_by_name(obj, ".idata");
    if (sec == nullptr || sec->size == 0) return;
    addr = sec->vma;
  } else {
    addr = d.VirtualAddress + h.ImageBase;
    sec = containing(obj, addr);
    if (sec == nullptr) {
      std::fputs(_("\nThere is an import table, but the section containing it could not be found\n"), f);
      return;
    }
    if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0) {
      std::fprintf(f, _("\nThere is an import table in %s, but that section has no contents\n"), sec->name);
      return;
    }
  }
  const uint64_t datasize = sec->size;
  std::fprintf(f, _("\nThere is an import table in %s at 0x%lx\n"), sec->name, static_cast<unsigned long>(addr));
  std::fprintf(f, _("\nThe Import Tables (interpreted %s section contents)\n"), sec->name);
  std::fprintf(f, "%s", _(" vma:            Hint    Time      Forward  DLL       First\n"
                          "                 Table   Stamp     Chain    Name      Thunk\n"));
  kel_heap_ptr<uint8_t> data = contents_of(obj, sec);
  if (data == nullptr) return;
  const uint8_t *p = data.get();
  const uint64_t bias = sec->vma - h.ImageBase;
  const unsigned entry = is64 ? 8 : 4;
  for (uint64_t i = addr - sec->vma; i + 20 <= datasize; i += 20) {
    const uint32_t hint_addr = w32(obj, p + i);
    const uint32_t stamp = w32(obj, p + i + 4);
    const uint32_t chain = w32(obj, p + i + 8);
    const uint32_t dll_name = w32(obj, p + i + 12);
    const uint32_t first_thunk = w32(obj, p + i + 16);
    std::fprintf(f, " %08lx\t", static_cast<unsigned long>(i + bias));
    std::fprintf(f, "%08lx %08lx %08lx %08lx %08lx\n", static_cast<unsigned long>(hint_addr),
                 static_cast<unsigned long>(stamp), static_cast<unsigned long>(chain),
                 static_cast<unsigned long>(dll_name), static_cast<unsigned long>(first_thunk));
    if (hint_addr == 0 && first_thunk == 0) break;
    const uint64_t n = static_cast<uint32_t>(dll_name - bias);
    if (n >= datasize) break;
    std::fprintf(f, _("\n\tDLL Name: %.*s\n"), static_cast<int>(datasize - n - 1), p + n);
    if (hint_addr == 0) {
      std::fprintf(f, "\n");
      continue;
    }
    std::fputs(_("\tvma:  Hint/Ord Member-Name Bound-To\n"), f);
    const uint8_t *ft = nullptr;
    uint64_t ft_size = 0;
    kel_heap_ptr<uint8_t> ft_own;
    kel_section *ft_sec = containing(obj, first_thunk + h.ImageBase);
    if (first_thunk == hint_addr || ft_sec == sec) {
      const uint64_t off = static_cast<uint32_t>(first_thunk - bias);
      // A first thunk outside the section has no entries to show.
      if (off < datasize) {
        ft = p + off;
        ft_size = datasize - off;
      }
    } else if (ft_sec == nullptr) {
      std::fputs(_("\nThere is a first thunk, but the section containing it could not be found\n"), f);
      continue;
    } else {
      kel_heap_ptr<uint8_t> other = contents_of(obj, ft_sec);
      if (other == nullptr) continue;
      const uint64_t off = first_thunk + h.ImageBase - ft_sec->vma;
      ft_own = std::move(other);
      ft = ft_own.get() + off;
      ft_size = ft_sec->size - off;
    }
    const uint64_t start = static_cast<uint32_t>(hint_addr - bias);
    for (uint64_t j = start; j + entry <= datasize && j >= start; j += entry) {
      const uint64_t e = is64 ? obj->target->get_64(p + j) : w32(obj, p + j);
      if (e == 0) break;
      const bool ordinal = is64 ? (e >> 63) != 0 : (e & 0x80000000u) != 0;
      if (ordinal) {
        if (is64)
          std::fprintf(f, "\t%lx%08lx\t %4lx%08lx  <none>", static_cast<unsigned long>(e >> 32),
                       static_cast<unsigned long>(e & 0xffffffffu),
                       static_cast<unsigned long>((e >> 32) & 0x7fffffffu),
                       static_cast<unsigned long>(e & 0xffffffffu));
        else
          std::fprintf(f, "\t%04lx\t %4lu  <none>", static_cast<unsigned long>(e),
                       static_cast<unsigned long>(e & 0x7fffffffu));
      } else {
        const uint64_t m = static_cast<uint32_t>(static_cast<uint32_t>(e) - bias);
        if (m + 2 >= datasize) {
          std::fprintf(f, _("\t<corrupt: 0x%04lx>"), static_cast<unsigned long>(e));
        } else {
          std::fprintf(f, "\t%04lx\t %4d  %.*s", static_cast<unsigned long>(e & 0xffffffffu),
                       static_cast<int>(w16(obj, p + m)), static_cast<int>(datasize - 2 - m),
                       p + m + 2);
        }
      }
      const uint64_t k = j - start;
      if (stamp != 0 && first_thunk != 0 && first_thunk != hint_addr && ft != nullptr &&
          k + 4 <= ft_size)
        std::fprintf(f, "\t%04lx", static_cast<unsigned long>(w32(obj, ft + k)));
      std::fprintf(f, "\n");
    }
    std::fprintf(f, "\n");
  }
}

void print_exports(kel *obj, FILE *f) {
  const pe_opthdr &h = kel_pe_data(obj)->pe_opthdr;
  const pe_data_directory &d = h.DataDirectory[0];
  kel_section *sec;
  kel_vma addr;
  uint64_t offset, datasize;
  if (d.VirtualAddress == 0 && d.Size == 0) {
    sec = kel_get_section_by_name(obj, ".edata");
    if (sec == nullptr || sec->size == 0) return;
    addr = sec->vma;
    offset = 0;
    datasize = sec->size;
  } else {
    addr = d.VirtualAddress + h.ImageBase;
    sec = containing(obj, addr);
    if (sec == nullptr) {
      std::fputs(_("\nThere is an export table, but the section containing it could not be found\n"), f);
      return;
    }
    if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0) {
      std::fprintf(f, _("\nThere is an export table in %s, but that section has no contents\n"), sec->name);
      return;
    }
    offset = addr - sec->vma;
    datasize = d.Size;
    if (datasize > sec->size - offset) {
      std::fprintf(f, _("\nThere is an export table in %s, but it does not fit into that section\n"), sec->name);
      return;
    }
  }
  if (datasize < 40) {
    std::fprintf(f, _("\nThere is an export table in %s, but it is too small (%d)\n"), sec->name,
                 static_cast<int>(datasize));
    return;
  }
  std::fprintf(f, _("\nThere is an export table in %s at 0x%lx\n"), sec->name, static_cast<unsigned long>(addr));
  // The size comes from the directory: the bytes must be in the file.
  if (!kel_file_range_exists(obj, static_cast<uint64_t>(sec->file_offset) + offset, datasize,
                             kel_error_file_truncated))
    return;
  kel_heap_ptr<uint8_t> buf(static_cast<uint8_t *>(kel_malloc(datasize)));
  if (buf == nullptr || !kel_get_section_contents(obj, sec, buf.get(), offset, datasize)) return;
  const uint8_t *p = buf.get();
  const int64_t bias = static_cast<int64_t>(offset + sec->vma - h.ImageBase);
  const int64_t size = static_cast<int64_t>(datasize);
  const uint32_t flags = w32(obj, p), stamp = w32(obj, p + 4);
  const int16_t major = static_cast<int16_t>(w16(obj, p + 8)), minor = static_cast<int16_t>(w16(obj, p + 10));
  const uint32_t name = w32(obj, p + 12), base = w32(obj, p + 16), naddr = w32(obj, p + 20),
                 nnames = w32(obj, p + 24), taddr = w32(obj, p + 28), tnames = w32(obj, p + 32),
                 tords = w32(obj, p + 36);
  std::fprintf(f, _("\nThe Export Tables (interpreted %s section contents)\n\n"), sec->name);
  std::fprintf(f, _("Export Flags \t\t\t%lx\n"), static_cast<unsigned long>(flags));
  std::fprintf(f, _("Time/Date stamp \t\t%lx\n"), static_cast<unsigned long>(stamp));
  std::fprintf(f, _("Major/Minor \t\t\t%d/%d\n"), major, minor);
  std::fputs(_("Name \t\t\t\t"), f);
  print_vma(obj, f, name);
  if (name >= bias && name < bias + size)
    std::fprintf(f, " %.*s\n", static_cast<int>(bias + size - name), p + (name - bias));
  else
    std::fputs(_("(outside .edata section)\n"), f);
  std::fprintf(f, _("Ordinal Base \t\t\t%ld\n"), static_cast<long>(base));
  std::fputs(_("Number in:\n"), f);
  std::fprintf(f, _("\tExport Address Table \t\t%08lx\n"), static_cast<unsigned long>(naddr));
  std::fprintf(f, _("\t[Name Pointer/Ordinal] Table\t%08lx\n"), static_cast<unsigned long>(nnames));
  std::fputs(_("Table Addresses\n"), f);
  std::fputs(_("\tExport Address Table \t\t"), f);
  print_vma(obj, f, taddr);
  std::fprintf(f, "\n");
  std::fputs(_("\tName Pointer Table \t\t"), f);
  print_vma(obj, f, tnames);
  std::fprintf(f, "\n");
  std::fputs(_("\tOrdinal Table \t\t\t"), f);
  print_vma(obj, f, tords);
  std::fprintf(f, "\n");
  std::fprintf(f, _("\nExport Address Table -- Ordinal Base %ld\n"), static_cast<long>(base));
  const int64_t a = static_cast<int64_t>(taddr) - bias;
  if (a < 0 || a + 4 * int64_t{naddr} >= size) {
    std::fprintf(f, _("\tInvalid Export Address Table rva (0x%lx) or entry count (0x%lx)\n"),
                 static_cast<unsigned long>(taddr), static_cast<unsigned long>(naddr));
  } else {
    for (uint32_t i = 0; i < naddr; ++i) {
      const uint32_t e = w32(obj, p + a + 4 * int64_t{i});
      if (e == 0) continue;
      const int64_t r = static_cast<int64_t>(e) - bias;
      if (r >= 0 && r <= size) {
        std::fprintf(f, "\t[%4ld] +base[%4ld] %04lx %s -- %.*s\n", static_cast<long>(i),
                     static_cast<long>(i + base), static_cast<unsigned long>(e), _("Forwarder RVA"),
                     static_cast<int>(size - r), r < size ? reinterpret_cast<const char *>(p + r) : "");
      } else {
        std::fprintf(f, "\t[%4ld] +base[%4ld] %04lx %s\n", static_cast<long>(i),
                     static_cast<long>(i + base), static_cast<unsigned long>(e), _("Export RVA"));
      }
    }
  }
  std::fputs(_("\n[Ordinal/Name Pointer] Table\n"), f);
  const int64_t pp = static_cast<int64_t>(tnames) - bias;
  const int64_t o = static_cast<int64_t>(tords) - bias;
  if (pp < 0 || pp + 4 * int64_t{nnames} >= size) {
    std::fprintf(f, _("\tInvalid Name Pointer Table rva (0x%lx) or entry count (0x%lx)\n"),
                 static_cast<unsigned long>(tnames), static_cast<unsigned long>(nnames));
  } else if (o < 0 || o + 2 * int64_t{nnames} >= size) {
    std::fprintf(f, _("\tInvalid Ordinal Table rva (0x%lx) or entry count (0x%lx)\n"),
                 static_cast<unsigned long>(tords), static_cast<unsigned long>(nnames));
  } else {
    for (uint32_t i = 0; i < nnames; ++i) {
      const unsigned ord = w16(obj, p + o + 2 * int64_t{i});
      const uint32_t nm = w32(obj, p + pp + 4 * int64_t{i});
      const int64_t r = static_cast<int64_t>(nm) - bias;
      if (r < 0 || r >= size)
        std::fprintf(f, _("\t[%4ld] <corrupt offset: %lx>\n"), static_cast<long>(ord),
                     static_cast<unsigned long>(nm));
      else
        std::fprintf(f, "\t[%4ld] %.*s\n", static_cast<long>(ord), static_cast<int>(size - r), p + r);
    }
  }
}

void print_base_relocs(kel *obj, FILE *f) {
  kel_section *sec = kel_get_section_by_name(obj, ".reloc");
  if (sec == nullptr || sec->size == 0 || (sec->flags & KEL_SEC_HAS_CONTENTS) == 0) return;
  std::fputs(_("\n\nPE File Base Relocations (interpreted .reloc section contents)\n"), f);
  kel_heap_ptr<uint8_t> data = contents_of(obj, sec);
  if (data == nullptr) return;
  const uint8_t *p = data.get();
  const uint64_t end = sec->size;
  uint64_t at = 0;
  while (at + 8 <= end) {
    const uint32_t va = w32(obj, p + at);
    const uint32_t size = w32(obj, p + at + 4);
    if (size == 0) break;
    std::fprintf(f, _("\nVirtual Address: %08lx Chunk size %ld (0x%lx) Number of fixups %ld\n"),
                 static_cast<unsigned long>(va), static_cast<long>(size),
                 static_cast<unsigned long>(size),
                 static_cast<long>((uint64_t{size} - 8) / 2));
    const uint64_t block_end = at + size < end && at + size > at ? at + size : end;
    uint64_t q = at + 8;
    int j = 0;
    for (; q + 2 <= block_end; q += 2, ++j) {
      const unsigned e = w16(obj, p + q);
      const unsigned type = e >> 12;
      const unsigned off = e & 0xfff;
      std::fprintf(f, _("\treloc %4d offset %4x [%4lx] %s"), j, off,
                   static_cast<unsigned long>(off + va), kRelocTypes[type]);
      if (type == 4 && q + 4 <= block_end) {
        q += 2;
        ++j;
        std::fprintf(f, " (%4x)", static_cast<unsigned>(w16(obj, p + q)));
      }
      std::fprintf(f, "\n");
    }
    at = q > at + 8 ? q : at + 8;
  }
}

void print_debug(kel *obj, FILE *f) {
  const pe_opthdr &h = kel_pe_data(obj)->pe_opthdr;
  const pe_data_directory &d = h.DataDirectory[6];
  if (d.Size == 0) return;
  const kel_vma addr = d.VirtualAddress + h.ImageBase;
  kel_section *sec = containing(obj, addr);
  if (sec == nullptr) {
    std::fputs(_("\nThere is a debug directory, but the section containing it could not be found\n"), f);
    return;
  }
  if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0) {
    std::fprintf(f, _("\nThere is a debug directory in %s, but that section has no contents\n"), sec->name);
    return;
  }
  if (d.Size > sec->size) {
    std::fprintf(f, _("\nError: section %s contains the debug data starting address but it is too small\n"),
                 sec->name);
    return;
  }
  std::fprintf(f, _("\nThere is a debug directory in %s at 0x%lx\n\n"), sec->name,
               static_cast<unsigned long>(addr));
  const uint64_t off = addr - sec->vma;
  if (d.Size > sec->size - off) {
    std::fprintf(f, "%s", _("The debug data size field in the data directory is too big for the section"));
    return;
  }
  std::fputs(_("Type                Size     Rva      Offset\n"), f);
  kel_heap_ptr<uint8_t> data = contents_of(obj, sec);
  if (data == nullptr) return;
  const bool is64 = kel_coff::backend(obj) == &x86_64_pei_backend_data;
  for (uint64_t i = 0; i < d.Size / PE_DEBUGDIR_SIZE; ++i) {
    pe_debug_directory e;
    const uint8_t *raw = data.get() + off + i * PE_DEBUGDIR_SIZE;
    if (is64)
      _kel_pex64i_swap_debugdir_in(obj, raw, &e);
    else
      _kel_pei_swap_debugdir_in(obj, raw, &e);
    std::fprintf(f, " %2ld  %14s %08lx %08lx %08lx\n", static_cast<long>(e.Type),
                 e.Type < 12 ? kDebugTypes[e.Type] : kDebugTypes[0],
                 static_cast<unsigned long>(e.SizeOfData),
                 static_cast<unsigned long>(e.AddressOfRawData),
                 static_cast<unsigned long>(e.PointerToRawData));
    if (e.Type == PE_IMAGE_DEBUG_TYPE_CODEVIEW) {
      codeview_info cv{};
      const codeview_info *got =
          is64 ? _kel_pex64i_slurp_codeview_record(obj, static_cast<kel_file_ptr>(e.PointerToRawData),
                                                    static_cast<unsigned long>(e.SizeOfData), &cv)
               : _kel_pei_slurp_codeview_record(obj, static_cast<kel_file_ptr>(e.PointerToRawData),
                                                static_cast<unsigned long>(e.SizeOfData), &cv);
      if (got != nullptr) {
        char sig[33];
        const uint32_t len = cv.signature_length <= 16 ? cv.signature_length : 16;
        for (uint32_t k = 0; k < len; ++k) std::snprintf(sig + 2 * k, 3, "%02x", cv.signature[k]);
        sig[2 * len] = '\0';
        const uint32_t s = cv.cv_signature;
        std::fprintf(f, "(format %c%c%c%c signature %s age %ld)\n", static_cast<char>(s),
                     static_cast<char>(s >> 8), static_cast<char>(s >> 16),
                     static_cast<char>(s >> 24), sig, static_cast<long>(cv.age));
      }
    }
  }
  if (d.Size % PE_DEBUGDIR_SIZE != 0)
    std::fputs(_("The debug directory size is not a multiple of the debug directory entry size\n"), f);
}

// ---- The x86-64 exception table ----

const char *const kRegNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                   "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

struct runtime_function {
  uint32_t begin, end, unwind;
};

void pex64_get_runtime_function(kel *obj, runtime_function *rf, const uint8_t *bytes) {
  const auto *ext = reinterpret_cast<const pex64_external_runtime_function *>(bytes);
  const kel_record_io io(obj);
  rf->begin = static_cast<uint32_t>(io.get(ext->BeginAddress));
  rf->end = static_cast<uint32_t>(io.get(ext->EndAddress));
  rf->unwind = static_cast<uint32_t>(io.get(ext->UnwindData));
}

const kel_pei_section_data *pei_data_of(const kel_section *sec) {
  const kel_coff_section_data *d = kel_coff_section_data_of(sec);
  return d != nullptr ? d->pei : nullptr;
}

kel_section *pex64_get_section_by_rva(kel *obj, kel_vma rva, const char *name) {
  kel_section *sec = kel_get_section_by_name(obj, name);
  if (sec == nullptr || pei_data_of(sec) == nullptr || sec->size == 0) return nullptr;
  const kel_vma start = sec->vma - kel_pe_data(obj)->pe_opthdr.ImageBase;
  if (rva < start || rva > start + sec->size) return nullptr;
  return sec;
}

int sort_xdata_arr(const void *a, const void *b) {
  const uint64_t x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

void hex_dump(FILE *f, const uint8_t *p, uint64_t count) {
  for (uint64_t k = 0; k < count; ++k) {
    if (k % 16 == 0) std::fprintf(f, "\t  %03x:", static_cast<unsigned>(k));
    std::fprintf(f, " %02x", p[k]);
    if (k % 16 == 15) std::fputc('\n', f);
  }
  if (count % 16 != 0) std::fputc('\n', f);
}

// The unwind codes of one block; CODES holds COUNT slots, all inside the
// section's contents.
void print_unwind_codes(kel *obj, FILE *f, const uint8_t *codes, unsigned count, unsigned version,
                        unsigned frame_reg, unsigned frame_off, const runtime_function &rf) {
  unsigned i = 0;
  if (version == 2 && count > 0 && (codes[1] & 0xf) == 6) {
    const uint32_t fsize = rf.end - rf.begin;
    std::fprintf(f, "\tv2 epilog (length: %02x) at pc+:", codes[0]);
    if ((codes[1] >> 4) != 0) std::fprintf(f, " 0x%x", fsize - codes[0]);
    for (i = 1; i < count && (codes[2 * i + 1] & 0xf) == 6; ++i) {
      const unsigned off = codes[2 * i] | ((codes[2 * i + 1] >> 4) << 8);
      if (off == 0)
        std::fputs(" [pad]", f);
      else
        std::fprintf(f, " 0x%x", fsize - off);
    }
    std::fputc('\n', f);
  }
  bool after_fp = false;
  while (i < count) {
    const uint8_t *slot = codes + 2 * i;
    const unsigned op = slot[1] & 0xf, info = slot[1] >> 4;
    // Operand slots the operation takes after its own.
    unsigned extra = 0;
    switch (op) {
      case 1: extra = info == 0 ? 1 : 2; break;
      case 4: case 8: extra = 1; break;
      case 6: extra = version == 1 ? 1 : 0; break;
      case 5: case 7: case 9: extra = 2; break;
      default: break;
    }
    std::fprintf(f, "\t  pc+0x%02x: ", slot[0]);
    if (i + extra >= count) {
      // The operand would lie past the block's code slots.
      std::fputs(_("<truncated unwind code>"), f);
      std::fputc('\n', f);
      break;
    }
    const uint64_t op16 = extra >= 1 ? w16(obj, slot + 2) : 0;
    const uint64_t op32 = extra == 2 ? w32(obj, slot + 2) : 0;
    bool marked = false;
    switch (op) {
      case 0: std::fprintf(f, "push %s", kRegNames[info]); break;
      case 1:
        std::fprintf(f, "alloc large area: rsp = rsp - 0x%lx",
                     static_cast<unsigned long>(info == 0 ? op16 * 8 : op32));
        break;
      case 2: std::fprintf(f, "alloc small area: rsp = rsp - 0x%x", info * 8 + 8); break;
      case 3:
        std::fprintf(f, "FPReg: %s = rsp + 0x%x (info = 0x%x)", kRegNames[frame_reg],
                     frame_off * 16, info);
        marked = frame_reg == 0;
        after_fp = true;
        break;
      case 4:
        std::fprintf(f, "save %s at rsp + 0x%lx", kRegNames[info], static_cast<unsigned long>(op16 * 8));
        marked = after_fp;
        break;
      case 5:
        std::fprintf(f, "save %s at rsp + 0x%lx", kRegNames[info], static_cast<unsigned long>(op32));
        marked = after_fp;
        break;
      case 6:
        if (version == 1) {
          std::fprintf(f, "save mm%u at rsp + 0x%lx", info, static_cast<unsigned long>(op16 * 8));
          marked = after_fp;
        } else {
          std::fprintf(f, "epilog %02x %01x", slot[0], info);
          marked = true;
        }
        break;
      case 7:
        std::fprintf(f, "save mm%u at rsp + 0x%lx", info, static_cast<unsigned long>(op32 * 8));
        marked = after_fp;
        break;
      case 8:
        std::fprintf(f, "save xmm%u at rsp + 0x%lx", info, static_cast<unsigned long>(op16 * 16));
        marked = after_fp;
        break;
      case 9:
        std::fprintf(f, "save xmm%u at rsp + 0x%lx", info, static_cast<unsigned long>(op32 * 16));
        marked = after_fp;
        break;
      case 10:
        std::fputs("interrupt entry (SS, old RSP, EFLAGS, CS, RIP", f);
        if (info == 0)
          std::fputs(")", f);
        else if (info == 1)
          std::fputs(",ErrorCode)", f);
        else
          std::fprintf(f, ", unknown(%u))", info);
        break;
      default: std::fprintf(f, "Unknown: %x", op); break;
    }
    if (marked) std::fputs(" [Unexpected!]", f);
    std::fputc('\n', f);
    i += 1 + extra;
  }
}

// The unwind information at RVA in XSEC's contents X (of XSIZE bytes),
// up to NEXT, the next larger unwind RVA (UINT64_MAX for none).
void dump_xdata(kel *obj, FILE *f, const runtime_function &rf, kel_section *xsec, const uint8_t *x,
                uint64_t xsize, uint64_t next) {
  const kel_vma imagebase = kel_pe_data(obj)->pe_opthdr.ImageBase;
  const uint64_t base = xsec->vma - imagebase;
  uint64_t limit = xsec->raw_size != 0 ? xsec->raw_size : xsec->size;
  // Nothing past the bytes read is looked at.
  if (limit > xsize) limit = xsize;
  const uint64_t offset = rf.unwind - base;
  if (rf.unwind < base || offset >= limit || limit - offset < sizeof(pex64_external_unwind_info)) {
    std::fputs(_("warning: xdata section corrupt\n"), f);
    return;
  }
  uint64_t end = limit;
  if (next != UINT64_MAX) {
    end = next - base;
    if (end > limit) {
      std::fputs(_("warning: xdata section corrupt"), f);
      end = limit;
    }
  }
  const auto *head = reinterpret_cast<const pex64_external_unwind_info *>(x + offset);
  const kel_record_io io(obj);
  const unsigned vf = static_cast<unsigned>(io.get(head->VersionFlags));
  const unsigned version = vf & 7, flags = vf >> 3;
  if (version != 1 && version != 2) {
    std::fprintf(f, "\tVersion %u (unknown).\n", version);
    hex_dump(f, x + offset, end - offset);
    return;
  }
  const unsigned prologue = static_cast<unsigned>(io.get(head->SizeOfPrologue));
  const unsigned count = static_cast<unsigned>(io.get(head->CountOfCodes));
  const unsigned frame = static_cast<unsigned>(io.get(head->FrameRegisterOffset));
  std::fprintf(f, "\tVersion: %d, Flags: ", version);
  switch (flags) {
    case 0: std::fputs("none", f); break;
    case 1: std::fputs("UNW_FLAG_EHANDLER", f); break;
    case 2: std::fputs("UNW_FLAG_UHANDLER", f); break;
    case 3: std::fputs("UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER", f); break;
    case 4: std::fputs("UNW_FLAG_CHAININFO", f); break;
    default: std::fprintf(f, _("unknown flags value 0x%x"), flags); break;
  }
  std::fputc('\n', f);
  std::fprintf(f, "\tNbr codes: %u, ", count);
  std::fprintf(f, "Prologue size: 0x%02x, Frame offset: 0x%x, ", prologue, frame >> 4);
  std::fprintf(f, "Frame reg: %s\n", (frame & 0xf) == 0 ? "none" : kRegNames[frame & 0xf]);
  const uint64_t codes_at = offset + sizeof(pex64_external_unwind_info);
  if (uint64_t{count} * 2 > limit - codes_at) {
    std::fprintf(f, _("Too many unwind codes (%ld)\n"), static_cast<long>(count));
  } else if (count != 0) {
    print_unwind_codes(obj, f, x + codes_at, count, version, frame & 0xf, frame >> 4, rf);
  }
  const uint64_t tail_at = codes_at + 2 * uint64_t{(count + 1) & ~1u};
  uint64_t block = tail_at - offset;
  if (flags >= 1 && flags <= 3) {
    block += 4;
    if (tail_at + 4 > limit)
      std::fputs(_("\tHandler: <past the end of the section>.\n"), f);
    else {
      std::fputs("\tHandler: ", f);
      std::fprintf(f, "%016lx", static_cast<unsigned long>(w32(obj, x + tail_at) + imagebase));
      std::fputs(".\n", f);
    }
  } else if (flags == 4) {
    block += 12;
    if (tail_at + 12 > limit) {
      std::fputs(_("\tChain: <past the end of the section>.\n"), f);
    } else {
      runtime_function chain;
      pex64_get_runtime_function(obj, &chain, x + tail_at);
      std::fprintf(f, "\tChain: start: %016lx, end: %016lx\n\t unwind data: %016lx.\n",
                   static_cast<unsigned long>(chain.begin), static_cast<unsigned long>(chain.end),
                   static_cast<unsigned long>(chain.unwind));
    }
  }
  if (offset + block < end) {
    std::fputs("\tUser data:\n", f);
    hex_dump(f, x + offset + block, end - offset - block);
  }
}

bool pex64_kel_print_pdata_section(kel *obj, FILE *f, kel_section *pdata) {
  const kel_pei_section_data *pei = pei_data_of(pdata);
  if (pdata == nullptr || pei == nullptr) return true;
  uint64_t stop = pei->virt_size;
  if (stop % 12 != 0)
    std::fprintf(f, _("Warning: %s section size (%ld) is not a multiple of %d\n"), pdata->name,
                 static_cast<long>(stop), 12);
  if (pdata->size == 0) {
    if (stop != 0) std::fprintf(f, _("Warning: %s section size is zero\n"), pdata->name);
    return true;
  }
  if (pdata->size < stop) {
    std::fprintf(f, _("Warning: %s section size (%ld) is smaller than virtual size (%ld)\n"),
                 pdata->name, static_cast<long>(pdata->size), static_cast<long>(stop));
    stop = pdata->size / 12 * 12;
  }
  std::fprintf(f, _("\nThe Function Table (interpreted %s section contents)\n"), pdata->name);
  std::fputs(_("vma:\t\t\tBeginAddress\t EndAddress\t  UnwindData\n"), f);
  kel_heap_ptr<uint8_t> data = contents_of(obj, pdata);
  if (data == nullptr) return true;
  const uint8_t *p = data.get();
  const kel_vma imagebase = kel_pe_data(obj)->pe_opthdr.ImageBase;
  kel_heap_ptr<uint64_t> rvas(static_cast<uint64_t *>(kel_malloc2(stop / 12 + 1, sizeof(uint64_t))));
  if (rvas == nullptr) return true;
  uint64_t nrvas = 0;
  bool errors = false;
  uint32_t prev_begin = 0;
  for (uint64_t i = 0; i + 12 <= stop; i += 12) {
    runtime_function rf;
    pex64_get_runtime_function(obj, &rf, p + i);
    if (rf.begin == 0 && rf.end == 0 && rf.unwind == 0) break;
    std::fprintf(f, " %016lx:\t%016lx %016lx %016lx\n", static_cast<unsigned long>(pdata->vma + i),
                 static_cast<unsigned long>(imagebase + rf.begin),
                 static_cast<unsigned long>(imagebase + rf.end),
                 static_cast<unsigned long>(imagebase + rf.unwind));
    if (i != 0 && rf.begin <= prev_begin) {
      std::fprintf(f, _("  has %s begin address as predecessor\n"),
                   rf.begin < prev_begin ? _("smaller") : _("same"));
      errors = true;
    }
    prev_begin = rf.begin;
    if ((rf.begin & 0x80000000u) != 0) {
      std::fputs(_("  has negative begin address\n"), f);
      errors = true;
    }
    if ((rf.end & 0x80000000u) != 0) {
      std::fputs(_("  has negative end address\n"), f);
      errors = true;
    }
    if ((rf.unwind & 0x80000000u) != 0) {
      std::fputs(_("  has negative unwind address\n"), f);
      errors = true;
    }
    if (rf.unwind != 0 && (rf.unwind & 1) == 0) rvas.get()[nrvas++] = rf.unwind;
  }
  if (errors) return true;
  rvas.get()[nrvas++] = UINT64_MAX;
  std::qsort(rvas.get(), nrvas, sizeof(uint64_t), sort_xdata_arr);

  const uint64_t key = nrvas > 1 ? rvas.get()[0] : 0;
  kel_section *xsec = nullptr;
  if (std::strcmp(pdata->name, ".pdata") != 0 && pdata->name[0] != '\0') {
    const size_t len = std::strlen(pdata->name);
    kel_heap_ptr<char> xname(static_cast<char *>(kel_malloc(len + 1)));
    if (xname != nullptr) {
      std::memcpy(xname.get(), pdata->name, len + 1);
      xname.get()[1] = 'x';
      xsec = pex64_get_section_by_rva(obj, key, xname.get());
    }
  }
  if (xsec == nullptr) xsec = pex64_get_section_by_rva(obj, key, ".xdata");
  if (key != 0)
    for (const char *name : {".rdata", ".data", ".pdata", ".text"})
      if (xsec == nullptr) xsec = pex64_get_section_by_rva(obj, key, name);
  if (xsec == nullptr) return true;
  kel_heap_ptr<uint8_t> xdata = contents_of(obj, xsec);
  if (xdata == nullptr) return true;
  const uint8_t *x = xdata.get();

  uint32_t prev_unwind = 0;
  for (uint64_t i = 0; i + 12 <= stop; i += 12) {
    runtime_function rf;
    pex64_get_runtime_function(obj, &rf, p + i);
    if (rf.begin == 0 && rf.end == 0 && rf.unwind == 0) break;
    if (i == 0) std::fprintf(f, _("\nDump of %s\n"), xsec->name);
    std::fprintf(f, " %016lx", static_cast<unsigned long>(rf.unwind + imagebase));
    if (i != 0 && rf.unwind == prev_unwind) {
      std::fprintf(f, _(" also used for function at %016lx\n"),
                   static_cast<unsigned long>(rf.begin + imagebase));
      continue;
    }
    prev_unwind = rf.unwind;
    std::fprintf(f, " (rva: %08x): %016lx - %016lx\n", rf.unwind,
                 static_cast<unsigned long>(rf.begin + imagebase),
                 static_cast<unsigned long>(rf.end + imagebase));
    if (rf.unwind == 0) continue;
    if ((rf.unwind & 1) != 0) {
      std::fputs(_("\t shares information with "), f);
      const kel_vma at = (rf.unwind & ~1u) + imagebase;
      const uint64_t off = at - pdata->vma;
      if (at >= pdata->vma && off < pei->virt_size && pei->virt_size - off >= 12 &&
          off + 12 <= pdata->size) {
        runtime_function other;
        pex64_get_runtime_function(obj, &other, p + off);
        std::fprintf(f, _("pdata element at 0x%016lx"), static_cast<unsigned long>(other.unwind));
      } else {
        std::fputs(_("unknown pdata element"), f);
      }
      std::fputs(".\n", f);
      continue;
    }
    // The next unwind block after this one bounds it; the end marker
    // stops the search.
    const uint64_t *next =
        std::upper_bound(rvas.get(), rvas.get() + nrvas, uint64_t{rf.unwind});
    dump_xdata(obj, f, rf, xsec, x, xsec->size, *next);
  }
  return true;
}

// How many sections the last call printed.
constinit int pdata_printed = 0;

void pex64_print_all_pdata_sections(kel *obj, kel_section *sec, void *stream) {
  if (std::strncmp(sec->name, ".pdata", 6) != 0) return;
  if (pex64_kel_print_pdata_section(obj, static_cast<FILE *>(stream), sec)) ++pdata_printed;
}

// ---- The resource tree ----

// The section image being printed, with the marks of the first name string
// and the first resource data met.
struct rsrc_view {
  kel *obj;
  FILE *f;
  const uint8_t *data;
  uint64_t size;
  uint64_t bias;
  bool has_string = false, has_data = false;
  uint64_t string_mark = 0, data_mark = 0;
  uint64_t corrupt() const { return size + 1; }
};

uint64_t rsrc_print_directory(rsrc_view &v, unsigned level, uint64_t d);

uint64_t rsrc_print_entry(rsrc_view &v, unsigned level, uint64_t e, bool named) {
  FILE *f = v.f;
  std::fprintf(f, _("%03x %*.s Entry: "), static_cast<unsigned>(e), static_cast<int>(level), " ");
  const uint32_t word = w32(v.obj, v.data + e);
  if (named) {
    const uint64_t name = (word & 0x80000000u) != 0 ? word & 0x7fffffffu
                                                     : uint64_t{word} - v.bias;
    if (name == 0 || name >= v.size || v.size - name < 2) {
      std::fprintf(f, _("<corrupt string offset: %#lx>\n"), static_cast<unsigned long>(word));
      return v.corrupt();
    }
    if (!v.has_string) {
      v.has_string = true;
      v.string_mark = name;
    }
    const unsigned len = w16(v.obj, v.data + name);
    std::fprintf(f, _("name: [val: %08lx len %d]: "), static_cast<unsigned long>(word),
                 static_cast<int>(len));
    if (name + 2 + 2 * uint64_t{len} >= v.size) {
      std::fprintf(f, _("<corrupt string length: %#x>\n"), len);
      return v.corrupt();
    }
    for (unsigned i = 0; i < len; ++i) {
      const uint8_t c = v.data[name + 2 + 2 * i];
      if (c > 0 && c < 32)
        std::fprintf(f, "^%c", c + 64);
      else if (c != 0)
        std::fputc(c, f);
    }
  } else {
    std::fprintf(f, _("ID: %#08lx"), static_cast<unsigned long>(word));
  }
  const uint32_t value = w32(v.obj, v.data + e + 4);
  std::fprintf(f, _(", Value: %#08lx\n"), static_cast<unsigned long>(value));
  if ((value & 0x80000000u) != 0) {
    const uint64_t sub = value & 0x7fffffffu;
    if (sub == 0 || sub > v.size) return v.corrupt();
    return rsrc_print_directory(v, level + 1, sub);
  }
  const uint64_t leaf = value;
  if (leaf >= v.size || v.size - leaf < 16) return v.corrupt();
  const uint32_t addr = w32(v.obj, v.data + leaf), size = w32(v.obj, v.data + leaf + 4),
                 codepage = w32(v.obj, v.data + leaf + 8);
  std::fprintf(f, _("%03x %*.s  Leaf: Addr: %#08lx, Size: %#08lx, Codepage: %d\n"),
               static_cast<unsigned>(leaf), static_cast<int>(level), " ",
               static_cast<unsigned long>(addr), static_cast<unsigned long>(size),
               static_cast<int>(codepage));
  if (w32(v.obj, v.data + leaf + 12) != 0) return v.corrupt();
  // The data end, as an offset in the section.
  const uint64_t start = uint64_t{addr} - v.bias;
  if (uint64_t{addr} < v.bias || start > v.size || v.size - start < size) return v.corrupt();
  if (!v.has_data) {
    v.has_data = true;
    v.data_mark = start;
  }
  return start + size;
}

// Levels 0, 2 and 4 are the type, name and language directories; a tree
// that refers back into itself ends at the first deeper level.
uint64_t rsrc_print_directory(rsrc_view &v, unsigned level, uint64_t d) {
  FILE *f = v.f;
  if (d >= v.size || v.size - d <= 16) return v.corrupt();
  std::fprintf(f, "%03x %*.s ", static_cast<unsigned>(d), static_cast<int>(level), " ");
  switch (level) {
    case 0: std::fputs("Type", f); break;
    case 2: std::fputs("Name", f); break;
    case 4: std::fputs("Language", f); break;
    default:
      std::fprintf(f, _("<unknown directory type: %d>\n"), static_cast<int>(level));
      return v.corrupt();
  }
  const uint8_t *t = v.data + d;
  const unsigned names = w16(v.obj, t + 12), ids = w16(v.obj, t + 14);
  std::fprintf(f, _(" Table: Char: %d, Time: %08lx, Ver: %d/%d, Num Names: %d, IDs: %d\n"),
               static_cast<int>(w32(v.obj, t)), static_cast<unsigned long>(w32(v.obj, t + 4)),
               static_cast<int>(w16(v.obj, t + 8)), static_cast<int>(w16(v.obj, t + 10)),
               static_cast<int>(names), static_cast<int>(ids));
  uint64_t highest = 0;
  uint64_t e = d + 16;
  for (unsigned i = 0; i < names + ids; ++i, e += 8) {
    if (e >= v.size || v.size - e < 8) return v.corrupt();
    const uint64_t r = rsrc_print_entry(v, level + 1, e, i < names);
    if (r >= v.size) return r;
    highest = std::max(highest, r);
  }
  return std::max(highest, e);
}

void print_resources(kel *obj, FILE *f) {
  kel_section *sec = kel_get_section_by_name(obj, ".rsrc");
  const kel_pe_object_data *pe = kel_pe_data(obj);
  if (sec == nullptr || pe == nullptr || (sec->flags & KEL_SEC_HAS_CONTENTS) == 0 ||
      sec->size == 0)
    return;
  kel_heap_ptr<uint8_t> data = contents_of(obj, sec);
  if (data == nullptr) return;
  std::fflush(f);
  std::fputs("\nThe .rsrc Resource Directory section:\n", f);
  rsrc_view v{obj, f, data.get(), sec->size, sec->vma - pe->pe_opthdr.ImageBase};
  const uint64_t align = uint64_t{1} << std::min<uint32_t>(sec->alignment_power, 31);
  uint64_t p = 0;
  while (p < v.size) {
    const uint64_t r = rsrc_print_directory(v, 0, p);
    if (r == v.corrupt()) {
      std::fputs(_("Corrupt .rsrc section detected!\n"), f);
      break;
    }
    const uint64_t aligned = (r + align - 1) / align * align;
    v.bias += aligned - r;
    p = aligned;
    if (p >= v.size || v.size - p == 4) break;
    uint64_t q = p + 1;
    while (q < v.size && v.data[q] == 0) ++q;
    if (q >= v.size) break;
    std::fputs(_("\nWARNING: Extra data in .rsrc section - it will be ignored by Windows:\n"), f);
    p = q;
  }
  if (v.has_string)
    std::fprintf(f, " String table starts at offset: %#03x\n", static_cast<unsigned>(v.string_mark));
  if (v.has_data)
    std::fprintf(f, " Resources start at offset: %#03x\n", static_cast<unsigned>(v.data_mark));
}

// The function table in its 20-byte form: begin, end, handler, handler
// data and prolog end, the low bits of the handler and prolog end words
// making the exception mask.
void print_pdata_entries(kel *obj, FILE *f) {
  kel_section *sec = kel_get_section_by_name(obj, ".pdata");
  const kel_pei_section_data *pei = sec != nullptr ? pei_data_of(sec) : nullptr;
  if (pei == nullptr) return;
  constexpr uint64_t entry = 20;
  const uint64_t datasize = pei->virt_size;
  if (datasize % entry != 0)
    std::fprintf(f, _("Warning, .pdata section size (%ld) is not a multiple of %d\n"),
                 static_cast<long>(datasize), static_cast<int>(entry));
  std::fputs(_("\nThe Function Table (interpreted .pdata section contents)\n"), f);
  std::fputs(_(" vma:\t\tBegin    End      EH       EH       PrologEnd  Exception\n"
               "     \t\tAddress  Address  Handler  Data     Address    Mask\n"),
             f);
  if (sec->size == 0) return;
  if (datasize > sec->size) {
    std::fprintf(f, _("Virtual size of .pdata section (%ld) larger than real size (%ld)\n"),
                 static_cast<long>(datasize), static_cast<long>(sec->size));
    return;
  }
  kel_heap_ptr<uint8_t> data = contents_of(obj, sec);
  if (data == nullptr) return;
  for (uint64_t i = 0; i + entry <= datasize; i += entry) {
    const uint8_t *e = data.get() + i;
    const uint32_t begin = w32(obj, e), end = w32(obj, e + 4), handler = w32(obj, e + 8),
                   handler_data = w32(obj, e + 12), prolog = w32(obj, e + 16);
    if (begin == 0 && end == 0 && handler == 0 && handler_data == 0 && prolog == 0) break;
    std::fputc(' ', f);
    print_vma(obj, f, i + sec->vma);
    std::fputc('\t', f);
    print_vma(obj, f, begin);
    std::fputc(' ', f);
    print_vma(obj, f, end);
    std::fputc(' ', f);
    print_vma(obj, f, handler & ~3u);
    std::fputc(' ', f);
    print_vma(obj, f, handler_data);
    std::fputc(' ', f);
    print_vma(obj, f, prolog & ~3u);
    std::fprintf(f, "   %x", ((handler & 1u) << 2) | (prolog & 3u));
    std::fputc('\n', f);
  }
}

// The function table in its compressed 8-byte form, with the handler and
// its data from the 8 bytes before each function.
bool print_ce_compressed_pdata(kel *obj, FILE *f) {
  kel_section *sec = kel_get_section_by_name(obj, ".pdata");
  const kel_pei_section_data *pei = sec != nullptr ? pei_data_of(sec) : nullptr;
  if (pei == nullptr) return true;
  constexpr uint64_t entry = 8;
  const uint64_t datasize = pei->virt_size;
  if (datasize % entry != 0)
    std::fprintf(f, _("Warning, .pdata section size (%ld) is not a multiple of %d\n"),
                 static_cast<long>(datasize), static_cast<int>(entry));
  std::fputs(_("\nThe Function Table (interpreted .pdata section contents)\n"), f);
  std::fputs(_(" vma:\t\tBegin    Prolog   Function Flags    Exception EH\n"
               "     \t\tAddress  Length   Length   32b exc  Handler   Data\n"),
             f);
  if (sec->size == 0) return true;
  if (datasize > sec->size) {
    std::fprintf(f, _("Virtual size of .pdata section (%ld) larger than real size (%ld)\n"),
                 static_cast<long>(datasize), static_cast<long>(sec->size));
    return true;
  }
  kel_heap_ptr<uint8_t> data = contents_of(obj, sec);
  if (data == nullptr) return false;
  kel_section *text = kel_get_section_by_name(obj, ".text");
  if (text != nullptr && pei_data_of(text) == nullptr) text = nullptr;
  kel_heap_ptr<kel_symbol *> symbols;
  long symbol_count = -1;
  for (uint64_t i = 0; i + entry <= datasize; i += entry) {
    const uint32_t begin = w32(obj, data.get() + i), packed = w32(obj, data.get() + i + 4);
    if (begin == 0 && packed == 0) break;
    std::fputc(' ', f);
    print_vma(obj, f, i + sec->vma);
    std::fputc('\t', f);
    print_vma(obj, f, begin);
    std::fputc(' ', f);
    print_vma(obj, f, packed & 0xffu);
    std::fputc(' ', f);
    print_vma(obj, f, (packed >> 8) & 0x3fffffu);
    std::fputc(' ', f);
    std::fprintf(f, "%2d  %2d   ", static_cast<int>((packed >> 30) & 1u),
                 static_cast<int>(packed >> 31));
    uint8_t before[8];
    if (text != nullptr && begin >= text->vma + 8 &&
        kel_get_section_contents(obj, text, before,
                                 static_cast<kel_file_ptr>(begin - text->vma - 8), 8)) {
      const uint32_t handler = w32(obj, before), handler_data = w32(obj, before + 4);
      std::fprintf(f, "%08x  ", handler);
      std::fprintf(f, "%08x", handler_data);
      if (handler != 0) {
        if (symbol_count < 0) {
          symbol_count = 0;
          const long bytes = (obj->flags & KEL_FLAG_SYMBOLS) != 0
                                 ? obj->target->get_symtab_upper_bound(obj)
                                 : 0;
          if (bytes > 0) {
            symbols.reset(static_cast<kel_symbol **>(kel_malloc(static_cast<uint64_t>(bytes))));
            if (symbols != nullptr)
              symbol_count =
                  std::max(0L, obj->target->canonicalize_symtab(obj, symbols.get()));
          }
        }
        for (long s = 0; s < symbol_count; ++s) {
          const kel_symbol *sym = symbols.get()[s];
          if (sym->section == nullptr || sym->section->vma + sym->value != handler) continue;
          if (sym->name != nullptr && sym->name[0] != '\0') std::fprintf(f, " (%s) ", sym->name);
          break;
        }
      }
    }
    std::fputc('\n', f);
  }
  return true;
}

bool print_common(kel *obj, void *stream, bool is64) {
  FILE *f = static_cast<FILE *>(stream);
  if (kel_pe_data(obj) == nullptr) return true;
  print_header(obj, f, is64);
  print_imports(obj, f, is64);
  print_exports(obj, f);
  if (const auto *bd = static_cast<const kel_coff_backend_data *>(obj->target->backend_data);
      bd != nullptr && bd->print_pdata != nullptr)
    bd->print_pdata(obj, f);
  else
    print_pdata_entries(obj, f);
  print_base_relocs(obj, f);
  print_debug(obj, f);
  print_resources(obj, f);
  return true;
}

}  // namespace

bool pex64_kel_print_pdata(kel *obj, void *stream) {
  if (kel_section *sec = kel_get_section_by_name(obj, ".pdata"); sec != nullptr)
    return pex64_kel_print_pdata_section(obj, static_cast<FILE *>(stream), sec);
  pdata_printed = 0;
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next)
    pex64_print_all_pdata_sections(obj, sec, stream);
  return pdata_printed > 0;
}

extern "C" {

KEL_API bool _kel_pe_print_private_kel_data_common(kel *obj, void *stream) {
  return print_common(obj, stream, false);
}

KEL_API bool _kel_pex64_print_private_kel_data_common(kel *obj, void *stream) {
  return print_common(obj, stream, true);
}

KEL_API bool _kel_pe_print_ce_compressed_pdata(kel *obj, void *stream) {
  return print_ce_compressed_pdata(obj, static_cast<FILE *>(stream));
}

KEL_API bool _kel_pex64_print_ce_compressed_pdata(kel *obj, void *stream) {
  return print_ce_compressed_pdata(obj, static_cast<FILE *>(stream));
}

}  // extern "C"
