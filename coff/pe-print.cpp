// The private-data report of PE images: characteristics, the optional
// header, the data directory, the import and export tables, the base
// relocations and the debug directory.  Every table is read from section
// contents and every offset into them is checked before it is used.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "coff/coff-internal.h"
#include "core/diag.h"
#include "core/file-range.h"
#include "core/heap.h"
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

bool print_common(kel *obj, void *stream, bool is64) {
  FILE *f = static_cast<FILE *>(stream);
  if (kel_pe_data(obj) == nullptr) return true;
  print_header(obj, f, is64);
  print_imports(obj, f, is64);
  print_exports(obj, f);
  print_base_relocs(obj, f);
  print_debug(obj, f);
  return true;
}

}  // namespace

extern "C" {

KEL_API bool _kel_pe_print_private_kel_data_common(kel *obj, void *stream) {
  return print_common(obj, stream, false);
}

KEL_API bool _kel_pex64_print_private_kel_data_common(kel *obj, void *stream) {
  return print_common(obj, stream, true);
}

}  // extern "C"
