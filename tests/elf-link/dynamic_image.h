// A shared object made of a sized link's dynamic sections, so that
// llvm-readelf and eu-elflint can decode what the sizing built: ".dynsym"
// from the link's entries, ".dynstr" from the finished table, ".hash" with
// its buckets and chains filled from the entries' hash values as the
// symbol writer fills them, ".gnu.hash" and the version sections as they
// are, and ".dynamic" with its addresses filled in.
#ifndef KEL_TESTS_ELF_LINK_DYNAMIC_IMAGE_H
#define KEL_TESTS_ELF_LINK_DYNAMIC_IMAGE_H

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace elf_link_test {

// Copies a sized link's dynamic sections into a list of images, completes the copies, lays them
// out and writes them as one small ELF file. A section's position in the list is also its header
// index, so links between sections are taken from the list's size just before each push. Contents
// and names come first, then offsets and addresses, and only then can the address entries of
// .dynamic be filled in. Numbers are stored through the target's own routines, which lets the same
// code serve both classes and byte orders. The result is false if .dynsym or .dynamic is absent or
// the output stream has failed.
struct image_section {
  image_section(std::string n, uint32_t t) : name(std::move(n)), type(t) {}
  std::string name;
  uint32_t type, link = 0, info = 0;
  // SHF_ALLOC is the default; the null entry and .shstrtab clear it, and the layout then leaves
  // their address at 0.
  uint64_t flags = SHF_ALLOC, entsize = 0, addr = 0, offset = 0;
  std::vector<uint8_t> bytes;
};

// Writes the image of LINK (after kel_elf_size_dynsym_hash_dynstr) to FILE.
inline bool write_dynamic_image(elf_link &link, const std::string &file) {
  kel *out = link.out.get();
  const kel_target *t = out->target;
  const kel_elf_size_info *si = kel_elf_get_backend_data(out)->size_info;
  const bool is64 = si->elfclass == ELFCLASS64;
  kel_elf_link_hash_table *htab = link.htab;
  kel *dynobj = htab->dynamic_object;
  // A section marked as excluded is treated like one that does not exist, so neither gets a header
  // in the image.
  const auto section = [&](const char *name) {
    kel_section *s = kel_get_linker_section(dynobj, name);
    return s != nullptr && (s->flags & KEL_SEC_EXCLUDE) == 0 ? s : nullptr;
  };
  // Later edits go to this copy, so the link's own contents stay as the sizing left them.
  const auto bytes_of = [](kel_section *s) {
    return std::vector<uint8_t>(s->contents, s->contents + s->size);
  };

  std::vector<image_section> secs;
  // ELF reserves header 0 for a null section, so this must be the first push.
  secs.emplace_back("", SHT_NULL);
  secs.back().flags = 0;

  // ".dynsym": the null symbol, then the entries at their indices.
  kel_section *dynsym = section(".dynsym");
  if (dynsym == nullptr) return false;
  image_section sym{".dynsym", SHT_DYNSYM};
  sym.bytes = bytes_of(dynsym);
  sym.entsize = si->sizeof_sym;
  // For a symbol table, sh_info is the index of the first non-local symbol: the null symbol plus
  // the locals. Two local symbols give 3.
  sym.info = static_cast<uint32_t>(htab->local_dynamic_symbol_count + 1);
  // The traversal callbacks capture nothing, so what they need travels through the data pointer.
  struct fill_state {
    std::vector<uint8_t> *bytes;
    kel *out;
    const kel_elf_size_info *si;
  } fs{&sym.bytes, out, si};
  kel_link_hash_traverse(
      link.info.link_hash,
      [](kel_link_hash_entry *e, void *data) {
        auto *s = static_cast<fill_state *>(data);
        kel_elf_link_hash_entry *h = kel_elf_link::elf_entry(e);
        // Skips entries without a dynamic index as well as slot 0, which belongs to the null
        // symbol.
        if (h->dynamic_index <= 0) return true;
        elf_sym es{};
        es.st_name = static_cast<uint32_t>(h->dynstr_index);
        es.st_info = ELF_ST_INFO(STB_GLOBAL, h->elf_type);
        es.st_other = h->st_other;
        // The image has no section for a symbol's code or data, so a defined symbol is shown as
        // absolute with value 0. That still lets a reader tell it from an undefined one.
        es.st_shndx = kel_elf_link::is_defined(h) ? SHN_ABS : SHN_UNDEF;
        const uint64_t at =
            static_cast<uint64_t>(h->dynamic_index) * s->si->sizeof_sym;
        // A slot that would run past the copied table is skipped rather than written.
        if (at + s->si->sizeof_sym <= s->bytes->size())
          s->si->swap_symbol_out(s->out, &es, s->bytes->data() + at, nullptr);
        return true;
      },
      &fs);
  const uint32_t dynsym_index = static_cast<uint32_t>(secs.size());
  secs.push_back(std::move(sym));

  // ".dynstr": every kept string at its offset.
  image_section str{".dynstr", SHT_STRTAB};
  str.bytes.assign(_kel_elf_strtab_size(htab->dynstr), 0);
  // Starts at 1 because entry 0 is the empty string, already present as the zero byte at offset 0.
  for (uint64_t i = 1; i < htab->dynstr->size; ++i) {
    const kel_elf_strtab_entry *e = htab->dynstr->array[i];
    if (e->length == 0) continue;
    const char *text = e->root.string;
    const uint64_t len = strlen(text) + 1;
    if (e->u.offset + len <= str.bytes.size())
      memcpy(str.bytes.data() + e->u.offset, text, len);
  }
  const uint32_t dynstr_index = static_cast<uint32_t>(secs.size());
  secs.push_back(std::move(str));
  // This link can be set only now that .dynstr has its index, and it goes through the list because
  // sym has been moved from.
  secs[dynsym_index].link = dynstr_index;

  if (kel_section *s = section(".hash")) {
    image_section hash{".hash", SHT_HASH};
    hash.bytes = bytes_of(s);
    hash.entsize = 4;
    hash.link = dynsym_index;
    // The first word of .hash is the bucket count. It is followed by the chain count, the buckets
    // and then the chains, hence the 8 in the offsets below.
    const uint64_t nb = t->get_32(hash.bytes.data());
    struct hash_state {
      std::vector<uint8_t> *bytes;
      const kel_target *t;
      uint64_t nb;
    } hs{&hash.bytes, t, nb};
    kel_link_hash_traverse(
        link.info.link_hash,
        [](kel_link_hash_entry *e, void *data) {
          auto *s = static_cast<hash_state *>(data);
          kel_elf_link_hash_entry *h = kel_elf_link::elf_entry(e);
          // The second test also keeps the modulo below from dividing by zero.
          if (h->dynamic_index <= 0 || s->nb == 0) return true;
          // With 3 buckets, a hash of 7 selects bucket 1 at byte 12, and dynamic index 5 has its
          // chain word at 8 + 12 + 20 = 40.
          uint8_t *bucket =
              s->bytes->data() + 8 + 4 * (h->u.dynamic_hash_value % s->nb);
          uint8_t *chain = s->bytes->data() + 8 + 4 * s->nb +
                           4 * static_cast<uint64_t>(h->dynamic_index);
          // The old head must reach the chain before the bucket is overwritten, or the symbol
          // would link to itself and the earlier ones would be lost. If indices 2 and then 5 share
          // an empty bucket, the bucket ends as 5, chain 5 holds 2 and chain 2 holds 0.
          s->t->put_32(s->t->get_32(bucket), chain);
          s->t->put_32(static_cast<uint64_t>(h->dynamic_index), bucket);
          return true;
        },
        &hs);
    secs.push_back(std::move(hash));
  }
  if (kel_section *s = section(".gnu.hash")) {
    image_section gnu{".gnu.hash", SHT_GNU_HASH};
    gnu.bytes = bytes_of(s);
    gnu.link = dynsym_index;
    // Taken from the section rather than fixed, since a 64-bit table mixes 8-byte filter words
    // with 4-byte ones.
    gnu.entsize = s->entity_size;
    secs.push_back(std::move(gnu));
  }
  if (kel_section *s = section(".gnu.version")) {
    image_section v{".gnu.version", SHT_GNU_versym};
    v.bytes = bytes_of(s);
    v.entsize = 2;
    // This table runs parallel to .dynsym, one halfword per symbol, so it links there; the two
    // version tables below hold string offsets and link to .dynstr.
    v.link = dynsym_index;
    secs.push_back(std::move(v));
  }
  kel_elf_object_data *odata = kel_elf_tdata(out);
  if (kel_section *s = section(".gnu.version_d")) {
    image_section v{".gnu.version_d", SHT_GNU_verdef};
    v.bytes = bytes_of(s);
    v.link = dynstr_index;
    // The version sections are linked records of varying length, so sh_info carries their count.
    v.info = odata->verdef_count;
    secs.push_back(std::move(v));
  }
  if (kel_section *s = section(".gnu.version_r")) {
    image_section v{".gnu.version_r", SHT_GNU_verneed};
    v.bytes = bytes_of(s);
    v.link = dynstr_index;
    v.info = odata->verneed_count;
    secs.push_back(std::move(v));
  }
  kel_section *dynamic = section(".dynamic");
  if (dynamic == nullptr) return false;
  image_section dyn{".dynamic", SHT_DYNAMIC};
  dyn.bytes = bytes_of(dynamic);
  dyn.flags = SHF_ALLOC | SHF_WRITE;
  dyn.entsize = si->sizeof_dyn;
  dyn.link = dynstr_index;
  // An index is kept instead of a reference because the push of .shstrtab can reallocate the list.
  const size_t dynamic_index = secs.size();
  secs.push_back(std::move(dyn));

  image_section shstr{".shstrtab", SHT_STRTAB};
  shstr.flags = 0;
  shstr.bytes.push_back(0);
  std::vector<uint32_t> names;
  for (const image_section &s : secs) {
    // The offset is recorded before the name is appended. The leading zero byte puts .dynsym at 1,
    // and its 8 bytes with the terminator put .dynstr at 9.
    names.push_back(s.name.empty() ? 0
                                   : static_cast<uint32_t>(shstr.bytes.size()));
    if (!s.name.empty()) {
      shstr.bytes.insert(shstr.bytes.end(), s.name.begin(), s.name.end());
      shstr.bytes.push_back(0);
    }
  }
  // The table has to contain its own name, which is added before the section moves into the list.
  // From here on, names and secs match index for index.
  names.push_back(static_cast<uint32_t>(shstr.bytes.size()));
  const std::string shname = ".shstrtab";
  shstr.bytes.insert(shstr.bytes.end(), shname.begin(), shname.end());
  shstr.bytes.push_back(0);
  secs.push_back(std::move(shstr));

  // Layout: headers, then every section at an 8-byte boundary, mapped at
  // its file offset.
  const uint64_t ehsize = is64 ? 64 : 52, phsize = is64 ? 56 : 32,
                 shsize = is64 ? 64 : 40;
  // Leaves room for two program headers, the number stored in the ELF header below. ELF64 starts
  // at 64 + 112 = 176; ELF32 starts at 52 + 64 = 116, which the loop rounds to 120.
  uint64_t pos = ehsize + 2 * phsize;
  for (size_t i = 1; i < secs.size(); ++i) {
    pos = (pos + 7) & ~uint64_t{7};
    secs[i].offset = pos;
    // Address equals file offset, so a single load segment starting at 0 maps every section
    // correctly.
    if ((secs[i].flags & SHF_ALLOC) != 0) secs[i].addr = pos;
    pos += secs[i].bytes.size();
  }
  const uint64_t load_end = pos;
  const uint64_t shoff = (pos + 7) & ~uint64_t{7};
  const auto addr_of = [&](const char *name) -> uint64_t {
    for (const image_section &s : secs)
      if (s.name == name) return s.addr;
    return 0;
  };
  // ".dynamic" addresses.
  image_section &d = secs[dynamic_index];
  // Advances by whole entries, so leftover bytes at the end are not decoded.
  for (uint64_t off = 0; off + si->sizeof_dyn <= d.bytes.size();
       off += si->sizeof_dyn) {
    elf_dyn e{};
    si->swap_dyn_in(out, d.bytes.data() + off, &e);
    const char *target = nullptr;
    switch (e.d_tag) {
      case DT_HASH: target = ".hash"; break;
      case DT_GNU_HASH: target = ".gnu.hash"; break;
      case DT_STRTAB: target = ".dynstr"; break;
      case DT_SYMTAB: target = ".dynsym"; break;
      case DT_VERSYM: target = ".gnu.version"; break;
      case DT_VERDEF: target = ".gnu.version_d"; break;
      case DT_VERNEED: target = ".gnu.version_r"; break;
      default: break;
    }
    // Tags that hold no section address keep the value they already have.
    if (target == nullptr) continue;
    e.d_val = addr_of(target);
    si->swap_dyn_out(out, &e, d.bytes.data() + off);
  }

  // The zero fill supplies the padding between sections and any header field not written below.
  std::vector<uint8_t> img(shoff + secs.size() * shsize, 0);
  uint8_t *p = img.data();
  const auto put16 = [&](uint64_t at, uint64_t v) { t->put_16(v, p + at); };
  const auto put32 = [&](uint64_t at, uint64_t v) { t->put_32(v, p + at); };
  const auto putw = [&](uint64_t at, uint64_t v) {
    if (is64)
      t->put_64(v, p + at);
    else
      t->put_32(v, p + at);
  };
  // Word-sized header fields shift with the class: the flags at 24 + 3 * w fall at byte 48 in
  // ELF64 and 36 in ELF32.
  const uint64_t w = is64 ? 8 : 4;
  memcpy(p, "\177ELF", 4);
  p[4] = is64 ? ELFCLASS64 : ELFCLASS32;
  p[5] = t->data_byte_order == kel_endian_big ? ELFDATA2MSB : ELFDATA2LSB;
  p[6] = 1;
  put16(16, ET_DYN);
  put16(18, kel_elf_tdata(dynobj)->ehdr.e_machine);
  put32(20, 1);
  putw(24, 0);                   // e_entry
  putw(24 + w, ehsize);          // e_phoff
  putw(24 + 2 * w, shoff);       // e_shoff
  const uint64_t f = 24 + 3 * w; // e_flags
  put32(f, 0);
  put16(f + 4, ehsize);
  put16(f + 6, phsize);
  put16(f + 8, 2);
  put16(f + 10, shsize);
  put16(f + 12, secs.size());
  // The section name table was pushed last, so its index is the count less one.
  put16(f + 14, secs.size() - 1);
  // PT_LOAD over everything, PT_DYNAMIC over ".dynamic".
  const auto phdr = [&](uint64_t at, uint32_t type, uint64_t off,
                        uint64_t size, uint32_t flags) {
    put32(at, type);
    // The two classes order the fields differently: flags come second in ELF64 but after the sizes
    // in ELF32.
    if (is64) {
      put32(at + 4, flags);
      putw(at + 8, off);
      putw(at + 16, off);
      putw(at + 24, off);
      putw(at + 32, size);
      putw(at + 40, size);
      putw(at + 48, 8);
    } else {
      putw(at + 4, off);
      putw(at + 8, off);
      putw(at + 12, off);
      putw(at + 16, size);
      putw(at + 20, size);
      put32(at + 24, flags);
      putw(at + 28, 4);
    }
  };
  phdr(ehsize, PT_LOAD, 0, load_end, PF_R | PF_W);
  phdr(ehsize + phsize, PT_DYNAMIC, d.offset, d.bytes.size(), PF_R | PF_W);
  for (size_t i = 0; i < secs.size(); ++i) {
    const image_section &s = secs[i];
    // The null section has no bytes, and the test avoids passing memcpy the null pointer an empty
    // vector may return.
    if (!s.bytes.empty()) memcpy(p + s.offset, s.bytes.data(), s.bytes.size());
    const uint64_t at = shoff + i * shsize;
    put32(at, names[i]);
    put32(at + 4, s.type);
    putw(at + 8, s.flags);
    putw(at + 8 + w, s.addr);
    putw(at + 8 + 2 * w, s.offset);
    putw(at + 8 + 3 * w, s.bytes.size());
    // After four word-sized fields, the link is at byte 40 of an ELF64 header and 24 of an ELF32
    // one.
    put32(at + 8 + 4 * w, s.link);
    put32(at + 12 + 4 * w, s.info);
    putw(at + 16 + 4 * w, i == 0 ? 0 : (s.name == ".gnu.version" ? 2 : w));
    putw(at + 16 + 5 * w, s.entsize);
  }
  std::ofstream os(kel_test::path(file), std::ios::binary);
  os.write(reinterpret_cast<const char *>(img.data()),
           static_cast<std::streamsize>(img.size()));
  return static_cast<bool>(os);
}

}  // namespace elf_link_test

#endif  // KEL_TESTS_ELF_LINK_DYNAMIC_IMAGE_H
