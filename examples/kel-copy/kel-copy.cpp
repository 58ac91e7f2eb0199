// kel-copy: copies an object file, optionally into another format, keeping
// or removing sections and symbols the way a common object copier does.
//
//   kel-copy [options] in [out]
//
//   -I TARGET, -O TARGET       input and output target names ("binary",
//                              "ihex", "srec", "symbolsrec", "tekhex",
//                              "verilog" or an ELF target name)
//   -B ARCH                    architecture of the output of -I binary
//   -j NAME, -R NAME           keep only / remove the named section
//   -S, -g, --only-keep-debug  strip all, strip debugging information, keep
//                              only debugging information
//   --add-gnu-debuglink=FILE   add a debug link to FILE
//   --compress-debug-sections[=zlib|zlib-gnu], --decompress-debug-sections
//
// The output is written to a temporary file next to it and renamed over it
// only when writing succeeded; a failure prints "kel-copy: FILE: MESSAGE"
// and exits with 1, leaving no output behind.  Uses only the public
// headers.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kel.h>
#include <kel/coff.h>
#include <kel/elf-backend.h>

#include "../common/replace-file.h"

namespace {

const char *const program = "kel-copy";

enum class strip { none, all, debug, nondebug };

struct options {
  const char *input_target = nullptr;
  const char *output_target = nullptr;
  const char *binary_arch = nullptr;
  std::vector<std::string> only;
  std::vector<std::string> remove;
  strip mode = strip::none;
  const char *debuglink = nullptr;
  uint32_t compress_flags = 0;  // set on the input before recognition
  const char *in = nullptr;
  const char *out = nullptr;
};

void usage() {
  std::fprintf(stderr,
               "usage: %s [-I target] [-O target] [-B arch] [-j section] "
               "[-R section] [-S] [-g] [--only-keep-debug] "
               "[--add-gnu-debuglink=file] "
               "[--compress-debug-sections[=zlib|zlib-gnu]] "
               "[--decompress-debug-sections] in [out]\n",
               program);
  std::exit(1);
}

// The message of the current error.
const char *message() { return kel_errmsg(kel_get_error()); }

// A debugging section that compression did not make smaller keeps the
// heap buffer it was read into, which is the reader's to free.
void release_uncompressed(kel *in_obj) {
  if (in_obj == nullptr || (in_obj->flags & KEL_FLAG_COMPRESS) == 0) return;
  for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next)
    if ((s->flags & KEL_SEC_DEBUGGING) != 0 && s->compression_state == 0 &&
        s->contents != nullptr) {
      std::free(s->contents);
      s->contents = nullptr;
    }
}

// The objects open while copying, released when the copy fails.
kel *open_input = nullptr;
kel *open_output = nullptr;
std::vector<kel_reloc_entry **> *reloc_buffers = nullptr;

[[noreturn]] void fail(const char *file, const char *text) {
  std::fprintf(stderr, "%s: %s: %s\n", program, file, text);
  if (open_output != nullptr) {
    // Given up: the target's cleanup releases what the layout made.
    open_output->target->close_and_cleanup(open_output);
    kel_close_all_done(open_output);
  }
  if (open_input != nullptr) {
    release_uncompressed(open_input);
    kel_close(open_input);
  }
  if (reloc_buffers != nullptr)
    for (kel_reloc_entry **b : *reloc_buffers) std::free(b);
  std::exit(1);
}

bool starts_with(const char *s, const char *p) {
  return std::strncmp(s, p, std::strlen(p)) == 0;
}

bool is_debug_name(const char *name) {
  return starts_with(name, ".debug") || starts_with(name, ".zdebug") ||
         std::strcmp(name, ".gdb_index") == 0;
}

bool listed(const std::vector<std::string> &list, const char *name) {
  for (const std::string &s : list)
    if (s == name) return true;
  return false;
}

bool is_elf(const kel *obj) {
  return obj->target->flavour == kel_flavour_elf && obj->format_data != nullptr;
}

// Whether ISEC lies in a segment of the input.
bool in_segment(kel *in_obj, kel_section *isec) {
  if (!is_elf(in_obj)) return false;
  kel_elf_object_data *t = kel_elf_tdata(in_obj);
  const elf_shdr *h = &kel_elf_section_data_of(isec)->this_hdr;
  for (uint32_t i = 0; i < t->ehdr.e_phnum; ++i) {
    const elf_phdr *p = &t->program_headers[i];
    if (p->p_type == PT_NULL) continue;
    if (h->sh_type != SHT_NOBITS && h->sh_offset >= p->p_offset &&
        h->sh_offset + h->sh_size <= p->p_offset + p->p_filesz &&
        p->p_filesz != 0)
      return true;
  }
  return false;
}

bool keep_section(const options &o, kel *in_obj, kel *out_obj,
                  kel_section *isec) {
  const char *name = isec->name;
  // The simple formats hold loaded bytes only; PE keeps its unloaded
  // (debugging) sections as ELF does.
  if (out_obj->target->flavour != kel_flavour_elf &&
      out_obj->target->flavour != kel_flavour_coff &&
      (isec->flags & KEL_SEC_ALLOC) == 0)
    return false;
  if (!o.only.empty() && !listed(o.only, name)) return false;
  if (listed(o.remove, name)) return false;
  switch (o.mode) {
    case strip::all:
      if (is_debug_name(name)) return false;
      if ((isec->flags & KEL_SEC_ALLOC) == 0 &&
          !starts_with(name, ".gnu.warning") && !in_segment(in_obj, isec))
        return false;
      break;
    case strip::debug:
      if (is_debug_name(name)) return false;
      break;
    default:
      break;
  }
  return true;
}

bool is_note(kel_section *isec) {
  return isec->owner != nullptr && is_elf(isec->owner) &&
         kel_elf_section_data_of(isec)->this_hdr.sh_type == SHT_NOTE;
}

struct copier {
  const options &o;
  kel *in_obj;
  kel *out_obj;
  const char *out_name;
  std::vector<kel_symbol *> isyms;  // the input's symbols, null-ended
  std::vector<kel_symbol *> osyms;
  std::vector<char> referenced;     // per input symbol: named by a relocation
  struct relocs {
    kel_section *osec;
    kel_reloc_entry **list;
    long count;
  };
  std::vector<relocs> reloc_lists;

  std::vector<kel_reloc_entry **> buffers;

  [[noreturn]] void die(const char *file) {
    // The message is taken before the objects are released.
    const std::string m = message();
    fail(file, m.c_str());
  }

  bool setup_section(kel_section *isec) {
    if (!keep_section(o, in_obj, out_obj, isec)) return true;
    uint32_t flags = isec->flags;
    bool make_nobits = false;
    if (o.mode == strip::nondebug && (flags & (KEL_SEC_ALLOC | KEL_SEC_GROUP)) &&
        !is_note(isec)) {
      flags &= ~(KEL_SEC_HAS_CONTENTS | KEL_SEC_LOAD | KEL_SEC_GROUP);
      if (out_obj->target->flavour == kel_flavour_elf) {
        make_nobits = true;
        // The flags of the input follow, so that the program headers are
        // not taken for changed.
        isec->flags &= ~(KEL_SEC_HAS_CONTENTS | KEL_SEC_LOAD | KEL_SEC_GROUP);
      }
    }
    kel_section *osec =
        kel_make_section_anyway_with_flags(out_obj, isec->name, flags);
    if (osec == nullptr) die(out_name);
    const kel_size_type size =
        kel_convert_section_size(in_obj, isec, out_obj, isec->size);
    if (!kel_set_section_size(out_obj, osec, size)) die(out_name);
    osec->vma = isec->vma;
    osec->lma = isec->lma;
    osec->alignment_power = isec->alignment_power;
    osec->entity_size = isec->entity_size;
    osec->compression_state = isec->compression_state;
    if (make_nobits)
      kel_elf_section_data_of(osec)->this_hdr.sh_type = SHT_NOBITS;
    isec->output_section = osec;
    isec->output_offset = 0;
    if (!out_obj->target->copy_private_section_data(in_obj, isec, out_obj,
                                                    osec))
      die(out_name);
    return true;
  }

  // The output group section names its signature symbol.
  void setup_group(kel_section *isec) {
    kel_section *osec = isec->output_section;
    if (osec == nullptr || (isec->flags & KEL_SEC_GROUP) == 0 ||
        !is_elf(in_obj) || !is_elf(out_obj))
      return;
    const uint32_t info = kel_elf_section_data_of(isec)->this_hdr.sh_info;
    if (info != 0 && info <= isyms.size() - 1 && isyms[info - 1] != nullptr) {
      kel_elf_section_data_of(osec)->group_symbol = isyms[info - 1];
      referenced[info - 1] = 1;
    }
    // A group whose members are all gone goes too.
    kel_section *first = kel_elf_section_data_of(isec)->next_in_group;
    bool any = false;
    kel_section *s = first;
    for (unsigned n = 0; s != nullptr && n <= in_obj->section_count; ++n) {
      if (s->output_section != nullptr) any = true;
      s = kel_elf_section_data_of(s)->next_in_group;
      if (s == first) break;
    }
    (void)any;
  }

  void read_symbols() {
    const long bound = in_obj->target->get_symtab_upper_bound(in_obj);
    if (bound < 0) die(o.in);
    isyms.assign(static_cast<size_t>(bound) / sizeof(kel_symbol *) + 1,
                 nullptr);
    const long n = in_obj->target->canonicalize_symtab(in_obj, isyms.data());
    if (n < 0) die(o.in);
    isyms.resize(static_cast<size_t>(n) + 1);
    referenced.assign(static_cast<size_t>(n) + 1, 0);
  }

  void read_relocs(kel_section *isec) {
    kel_section *osec = isec->output_section;
    if (osec == nullptr || (isec->flags & KEL_SEC_RELOC) == 0) return;
    // a.out and COFF keep relocations too.
    const bool to_simple = out_obj->target->flavour != kel_flavour_elf &&
                           out_obj->target->flavour != kel_flavour_aout &&
                           out_obj->target->flavour != kel_flavour_coff;
    long bound = kel_get_reloc_upper_bound(in_obj, isec);
    if (bound < 0) die(o.in);
    auto **list = static_cast<kel_reloc_entry **>(
        std::malloc(static_cast<size_t>(bound) + sizeof(void *)));
    if (list == nullptr) fail(o.in, kel_errmsg(kel_error_no_memory));
    buffers.push_back(list);
    const long count = kel_canonicalize_reloc(in_obj, isec, list, isyms.data());
    if (count < 0) die(o.in);
    if (count == 0 || to_simple || o.mode == strip::nondebug) {
      osec->flags &= ~KEL_SEC_RELOC;
      return;
    }
    // Relocations that name symbols of removed sections cannot be kept:
    // with -j they go with the sections left out, as the relocation
    // sections themselves would; otherwise the copy would lose them.
    for (long i = 0; i < count; ++i) {
      kel_symbol *sym =
          list[i]->symbol_slot != nullptr ? *list[i]->symbol_slot : nullptr;
      kel_section *sec = sym != nullptr ? sym->section : nullptr;
      if (sec != nullptr && !kel_is_std_section(sec) &&
          !kel_is_com_section(sec) && sec->output_section == nullptr) {
        if (!o.only.empty()) {
          osec->flags &= ~KEL_SEC_RELOC;
          return;
        }
        const std::string m = std::string("relocations of section ") +
                              isec->name + " name the removed section " +
                              sec->name;
        fail(o.in, m.c_str());
      }
    }
    for (long i = 0; i < count; ++i) {
      kel_symbol **slot = list[i]->symbol_slot;
      if (slot >= isyms.data() && slot < isyms.data() + isyms.size() - 1)
        referenced[static_cast<size_t>(slot - isyms.data())] = 1;
    }
    reloc_lists.push_back({osec, list, count});
  }

  bool keep_symbol(size_t i) {
    kel_symbol *sym = isyms[i];
    if (referenced[i] || (sym->flags & KEL_SYM_KEEP) != 0) return true;
    kel_section *sec = sym->section;
    if (sec != nullptr && !kel_is_std_section(sec) &&
        !kel_is_com_section(sec) && sec->output_section == nullptr)
      return false;
    if (o.mode == strip::all) return false;
    if (o.mode == strip::debug && (sym->flags & KEL_SYM_DEBUGGING) != 0)
      return false;
    return true;
  }

  void filter_symbols() {
    for (size_t i = 0; i + 1 < isyms.size(); ++i) {
      if (!keep_symbol(i)) continue;
      kel_symbol *sym = isyms[i];
      kel_section *sec = sym->section;
      // A symbol named by a relocation whose section went is absolute.
      if (sec != nullptr && !kel_is_std_section(sec) &&
          !kel_is_com_section(sec) && sec->output_section == nullptr)
        continue;
      if (!out_obj->target->copy_private_symbol_data(in_obj, sym, out_obj,
                                                     sym))
        die(out_name);
      osyms.push_back(sym);
    }
    osyms.push_back(nullptr);
  }

  void copy_contents(kel_section *isec) {
    kel_section *osec = isec->output_section;
    if (osec == nullptr || (osec->flags & KEL_SEC_HAS_CONTENTS) == 0 ||
        (isec->flags & KEL_SEC_HAS_CONTENTS) == 0 || osec->size == 0)
      return;
    // Group sections are rebuilt by the ELF writer.
    if ((isec->flags & KEL_SEC_GROUP) != 0 && is_elf(out_obj)) return;
    uint8_t *buf = nullptr;
    if (!kel_get_full_section_contents(in_obj, isec, &buf)) die(o.in);
    kel_size_type size = isec->size;
    if (!kel_convert_section_contents(in_obj, isec, out_obj, &buf, &size)) {
      std::free(buf);
      die(o.in);
    }
    if (size > osec->size) size = osec->size;
    const bool ok = kel_set_section_contents(out_obj, osec, buf, 0, size);
    std::free(buf);
    if (!ok) die(out_name);
  }

  void run() {
    if (!kel_set_format(out_obj, kel_format_object)) die(out_name);
    const bool pe_to_pe =
        kel_pe_data(in_obj) != nullptr && kel_pe_data(out_obj) != nullptr;
    if (in_obj->target->flavour == kel_flavour_elf ||
        out_obj->target->flavour == kel_flavour_elf || pe_to_pe) {
      const uint32_t flags =
          in_obj->flags & out_obj->target->supported_file_flags;
      kel_set_file_flags(out_obj, flags);
    }
    if (!kel_set_start_address(out_obj, in_obj->start_address))
      die(out_name);

    kel_architecture arch = in_obj->architecture->arch;
    unsigned long mach = in_obj->architecture->mach;
    if (o.binary_arch != nullptr) {
      const kel_arch_info *ai = kel_scan_arch(o.binary_arch);
      if (ai == nullptr) fail(o.binary_arch, "unknown architecture");
      arch = ai->arch;
      mach = ai->mach;
    }
    if (!out_obj->target->set_arch_mach(out_obj, arch, mach) &&
        out_obj->target->flavour == kel_flavour_elf &&
        arch != kel_arch_unknown)
      fail(out_name, "the output format cannot hold this architecture");

    // A PE image's optional header goes across first: the output's layout
    // follows its alignments and image base.
    if (pe_to_pe) kel_pe_data(out_obj)->pe_opthdr = kel_pe_data(in_obj)->pe_opthdr;

    read_symbols();
    // Groups first, in the order the ELF writer numbers them, so that a
    // copy of a copy lays its sections out the same way.
    for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next)
      if ((s->flags & KEL_SEC_GROUP) != 0) setup_section(s);
    for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next)
      if ((s->flags & KEL_SEC_GROUP) == 0) setup_section(s);
    for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next)
      setup_group(s);

    kel_section *link = nullptr;
    if (o.debuglink != nullptr) {
      link = kel_create_vor_debuglink_section(out_obj, o.debuglink);
      if (link == nullptr) die(o.debuglink);
    }

    if (!out_obj->target->copy_private_header_data(in_obj, out_obj))
      die(out_name);

    for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next)
      read_relocs(s);
    filter_symbols();
    if (!kel_set_symtab(out_obj, osyms.data(),
                        static_cast<unsigned>(osyms.size() - 1)))
      die(out_name);
    for (const relocs &r : reloc_lists)
      kel_set_reloc(out_obj, r.osec, r.list, static_cast<unsigned>(r.count));

    for (kel_section *s = in_obj->first_section; s != nullptr; s = s->next)
      copy_contents(s);
    if (link != nullptr &&
        !kel_fill_in_vor_debuglink_section(out_obj, link, o.debuglink))
      die(o.debuglink);
    if (!out_obj->target->copy_private_kel_data(in_obj, out_obj))
      die(out_name);
  }
};

options parse(int argc, char **argv) {
  options o;
  std::vector<const char *> files;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    auto value = [&](const char *flag) -> const char * {
      const size_t n = std::strlen(flag);
      if (std::strncmp(a, flag, n) != 0) return nullptr;
      if (a[n] == '=') return a + n + 1;
      if (a[n] == '\0') {
        if (i + 1 >= argc) usage();
        return argv[++i];
      }
      if (flag[1] != '-') return a + n;  // -jNAME
      return nullptr;
    };
    const char *v;
    if (std::strcmp(a, "-S") == 0 || std::strcmp(a, "--strip-all") == 0)
      o.mode = strip::all;
    else if (std::strcmp(a, "-g") == 0 || std::strcmp(a, "--strip-debug") == 0)
      o.mode = strip::debug;
    else if (std::strcmp(a, "--only-keep-debug") == 0)
      o.mode = strip::nondebug;
    else if (std::strcmp(a, "--decompress-debug-sections") == 0)
      o.compress_flags = KEL_FLAG_DECOMPRESS;
    else if (std::strcmp(a, "--compress-debug-sections") == 0 ||
             std::strcmp(a, "--compress-debug-sections=zlib") == 0)
      o.compress_flags = KEL_FLAG_COMPRESS | KEL_FLAG_COMPRESS_ELF_HEADER;
    else if (std::strcmp(a, "--compress-debug-sections=zlib-gnu") == 0)
      o.compress_flags = KEL_FLAG_COMPRESS;
    else if (starts_with(a, "--compress-debug-sections="))
      fail(a, "unsupported compression type");
    else if (starts_with(a, "--add-gnu-debuglink=") &&
             (v = a + std::strlen("--add-gnu-debuglink=")) != nullptr)
      o.debuglink = v;
    else if ((v = value("-I")) != nullptr ||
             (v = value("--input-target")) != nullptr)
      o.input_target = v;
    else if ((v = value("-O")) != nullptr ||
             (v = value("--output-target")) != nullptr)
      o.output_target = v;
    else if ((v = value("-B")) != nullptr ||
             (v = value("--binary-architecture")) != nullptr)
      o.binary_arch = v;
    else if ((v = value("-j")) != nullptr ||
             (v = value("--only-section")) != nullptr)
      o.only.emplace_back(v);
    else if ((v = value("-R")) != nullptr ||
             (v = value("--remove-section")) != nullptr)
      o.remove.emplace_back(v);
    else if (a[0] == '-' && a[1] != '\0')
      usage();
    else
      files.push_back(a);
  }
  if (files.empty() || files.size() > 2) usage();
  o.in = files[0];
  o.out = files.size() == 2 ? files[1] : files[0];
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  kel_set_error_program_name(program);
  const options o = parse(argc, argv);
  struct stat in_stat;
  if (stat(o.in, &in_stat) != 0) fail(o.in, std::strerror(errno));

  kel *in_obj = kel_openr(o.in, o.input_target);
  if (in_obj == nullptr) fail(o.in, message());
  in_obj->flags |= o.compress_flags;
  if (kel_check_format(in_obj, kel_format_archive)) {
    kel_close(in_obj);
    fail(o.in, "copying archives is not supported");
  }
  if (!kel_check_format(in_obj, kel_format_object)) {
    const char *m = message();
    kel_close(in_obj);
    fail(o.in, m);
  }
  if (is_elf(in_obj)) {
    const kel_elf_object_data *t = kel_elf_tdata(in_obj);
    if (t->ehdr.e_phnum != 0 && t->ehdr.e_shnum == 0) {
      kel_close(in_obj);
      fail(o.in, "program headers without section headers cannot be copied");
    }
  }

  // The copy is written beside the output and takes its place only when
  // complete.
  static replacement out_file;
  if (!replacement_begin(&out_file, o.out)) fail(o.out, std::strerror(errno));
  const char *otarget =
      o.output_target != nullptr ? o.output_target : in_obj->target->name;
  const int out_fd = replacement_take_fd(&out_file);
  kel *out_obj = out_fd != -1 ? kel_fdopenw(o.out, otarget, out_fd)
                              : kel_openw(o.out, otarget);
  if (out_obj == nullptr) {
    const char *m = message();
    replacement_abandon(&out_file);
    fail(o.out, m);
  }
  // A failure from here on must not leave the temporary file.
  std::atexit([] { replacement_abandon(&out_file); });
  out_obj->flags |= o.compress_flags;

  open_input = in_obj;
  open_output = out_obj;
  copier c{o, in_obj, out_obj, o.out, {}, {}, {}, {}, {}};
  reloc_buffers = &c.buffers;
  c.run();
  if (!kel_close(out_obj)) {
    const std::string m = message();
    fail(o.out, m.c_str());
  }
  open_output = nullptr;
  for (kel_reloc_entry **b : c.buffers) std::free(b);
  reloc_buffers = nullptr;
  open_input = nullptr;
  release_uncompressed(in_obj);
  kel_close(in_obj);
  if (!replacement_commit(&out_file, static_cast<int>(in_stat.st_mode & 07777)))
    fail(o.out, std::strerror(errno));
  return 0;
}
