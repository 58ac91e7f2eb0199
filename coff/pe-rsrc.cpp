// Merging the resource trees of a linked image: the ".rsrc" blocks the
// inputs contributed, laid end to end in the output section, are checked,
// parsed into one tree whose lists are sorted and merged (directories into
// directories, default manifests dropped, string tables combined), and
// written back as one tree: tables first, then leaves, names and data.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "coff/coff-internal.h"
#include "core/diag.h"
#include "kel.h"
#include "kel/support-objalloc.h"

namespace {

// Reads byte by byte, so neither the alignment of P nor the byte order of the host matters. The
// caller must have checked that the bytes exist.
inline uint32_t le16(const uint8_t *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
inline uint32_t le32(const uint8_t *p) {
  return le16(p) | le16(p + 2) << 16;
}
// Stores the low 16 bits and drops the rest, which put32 relies on when it passes the whole word
// for its lower half.
inline void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t *p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// In the first word of an entry this bit marks a name offset; in the second word it marks a
// subdirectory rather than a leaf.
constexpr uint32_t kHighBit = 0x80000000u;
// Type, name and language: deeper directories are corrupt.
constexpr unsigned kLevels = 3;

// Only these two types have merge rules of their own: string tables are combined, and default
// manifests give way to others.
constexpr uint32_t kTypeString = 6, kTypeManifest = 24;

// Appends to the text in BUF (SIZE bytes, *AT used), cutting what does
// not fit.
__attribute__((format(printf, 4, 5))) void append_text(char *buf, size_t size, size_t *at,
                                                       const char *fmt, ...) {
  if (*at + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf + *at, size - *at, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, not what it wrote. With SIZE 256, 250 bytes used and
  // 10 wanted, the position is held at 255, where the terminator is, and later calls return at
  // once.
  if (n > 0) *at = static_cast<size_t>(n) < size - *at ? *at + static_cast<size_t>(n) : size - 1;
}

struct rsrc_directory;
struct rsrc_leaf;

// One entry of a directory. IS_NAME selects STRING and LEN or ID, and IS_DIR selects DIR or LEAF.
// The name is not copied, so the section image must outlive the tree. PARENT must be kept right
// when entries move, because the merge rules climb through it.
struct rsrc_entry {
  bool is_name;
  uint32_t id;
  uint32_t len;            // name length in units
  const uint8_t *string;   // name units, in the section image
  bool is_dir;
  rsrc_directory *dir;
  rsrc_leaf *leaf;
  rsrc_entry *next_entry;
  rsrc_directory *parent;
};

// A singly linked list with its tail, so that whole lists can be joined in one step. NUM_ENTRIES
// has to match the chain, since it is written into the output table.
struct rsrc_entries {
  uint32_t num_entries;
  rsrc_entry *first_entry;
  rsrc_entry *last_entry;
};

// Named and numbered entries are kept apart because the format stores all names before all numbers
// and counts them separately.
struct rsrc_directory {
  uint32_t characteristics, time, major, minor;
  rsrc_entries names, ids;
  rsrc_entry *entry;  // the entry that points here; null at the top
};

// DATA points into the section image, or into the pool once a string table has been combined.
struct rsrc_leaf {
  uint32_t size, codepage;
  const uint8_t *data;
};

// One pass over a block: checking it (the highest position used) and,
// when BUILD is set, making its tree.
struct walker {
  kel *obj;
  objalloc *pool;
  const uint8_t *image;
  uint64_t end;          // section end
  uint64_t start;        // block start
  uint64_t bias;         // relative address of the block start
  uint64_t budget;       // entries a genuine tree of the block can hold
  bool build;
  bool out_of_memory = false;

  // One past the end is larger than any valid position, since valid results never exceed END.
  // Callers can therefore detect failure with a single comparison.
  uint64_t corrupt() const { return end + 1; }

  // The zero fill matters: it gives empty lists and null pointers. A failed allocation is also
  // noted in OUT_OF_MEMORY, because the methods report it with the same corrupt() result as bad
  // data.
  template <class T>
  T *make() {
    void *p = objalloc_alloc(pool, sizeof(T));
    if (p == nullptr) {
      out_of_memory = true;
      return nullptr;
    }
    std::memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
  }

  // The position of a name word's string, or end + 1.
  uint64_t name_at(uint32_t word) const {
    // A word with the high bit set is an offset from the block start, so 0x80000040 means start +
    // 0x40. Without the bit it is an address relative to the image, and BIAS has to come off
    // first.
    uint64_t at;
    if ((word & kHighBit) != 0) {
      at = start + (word & ~kHighBit);
    } else {
      if (word < bias) return corrupt();
      at = start + (word - bias);
    }
    if (at < start || at >= end || end - at < 2) return corrupt();
    const uint64_t len = le16(image + at);
    // A name has 1 to 256 units, and its length word and units must all lie inside the section. A
    // name of 3 units takes 2 + 6 = 8 bytes.
    if (len < 1 || len > 256 || at + 2 + 2 * len > end) return corrupt();
    return at;
  }

  // Checks (and parses) the directory at D; *OUT receives the tree.
  uint64_t directory(uint64_t d, unsigned level, rsrc_entry *parent_entry,
                     rsrc_directory **out) {
    // The level test bounds the recursion even if directories point back at each other. The header
    // takes 16 bytes, and at least one more byte must follow it.
    if (level >= kLevels || d >= end || end - d <= 16) return corrupt();
    const uint8_t *t = image + d;
    const uint32_t names = le16(t + 12), ids = le16(t + 14);
    rsrc_directory *dir = nullptr;
    if (build) {
      dir = make<rsrc_directory>();
      if (dir == nullptr) return corrupt();
      dir->characteristics = le32(t);
      dir->time = le32(t + 4);
      dir->major = le16(t + 8);
      dir->minor = le16(t + 10);
      dir->entry = parent_entry;
      *out = dir;
    }
    uint64_t highest = 0;
    uint64_t e = d + 16;
    for (uint32_t i = 0; i < names + ids; ++i, e += 8) {
      // The budget is shared by the whole walk of a block. Each entry occupies 8 bytes, so using
      // up raw_size / 8 + 1 of them means that tables are being visited more than once.
      if (budget == 0) return corrupt();
      --budget;
      if (e >= end || end - e < 8) return corrupt();
      const uint64_t r = entry(e, level, i < names, dir);
      if (r > highest) highest = r;
      if (r >= end) return r;
    }
    // An empty directory, or one whose data lies before it, still reaches to the end of its own
    // table.
    return highest > e ? highest : e;
  }

  // Checks one 8-byte entry and returns the end of the data below it. When building, the entry is
  // linked in before its contents are checked; that does no harm, because a failure abandons the
  // whole tree.
  uint64_t entry(uint64_t e, unsigned level, bool named, rsrc_directory *dir) {
    const uint32_t word = le32(image + e), value = le32(image + e + 4);
    rsrc_entry *en = nullptr;
    if (build) {
      en = make<rsrc_entry>();
      if (en == nullptr) return corrupt();
      en->is_name = named;
      en->parent = dir;
      rsrc_entries &list = named ? dir->names : dir->ids;
      if (list.last_entry != nullptr)
        list.last_entry->next_entry = en;
      else
        list.first_entry = en;
      list.last_entry = en;
      ++list.num_entries;
    }
    if (named) {
      const uint64_t at = name_at(word);
      if (at > end) return corrupt();
      if (en != nullptr) {
        en->len = le16(image + at);
        en->string = image + at + 2;
      }
    } else if (en != nullptr) {
      en->id = word;
    }
    if ((value & kHighBit) != 0) {
      const uint64_t sub = start + (value & ~kHighBit);
      // A subdirectory must lie after the block start, so no entry can lead back to the top
      // directory.
      if (sub <= start || sub >= end) return corrupt();
      if (en != nullptr) en->is_dir = true;
      return directory(sub, level + 1, en, en != nullptr ? &en->dir : nullptr);
    }
    const uint64_t leaf = start + value;
    if (leaf >= end || end - leaf < 16) return corrupt();
    const uint32_t addr = le32(image + leaf), size = le32(image + leaf + 4);
    // The data address is relative to the image. With a BIAS of 0x5000, an address of 0x5040 means
    // start + 0x40, and a smaller address than BIAS would lie before the block.
    if (addr < bias) return corrupt();
    const uint64_t data = start + (addr - bias);
    // Empty data may sit exactly at the section end. Comparing the size with the space left avoids
    // an addition.
    if (data > end || end - data < size) return corrupt();
    if (en != nullptr) {
      en->leaf = make<rsrc_leaf>();
      if (en->leaf == nullptr) return corrupt();
      en->leaf->size = size;
      en->leaf->codepage = le32(image + leaf + 8);
      en->leaf->data = image + data;
    }
    return data + size;
  }
};

// The code point at UNITS (AVAILABLE units left) and the units it takes.
unsigned u16_mbtouc(uint32_t *puc, const uint8_t *units, uint64_t available) {
  const uint32_t c = le16(units);
  if (c < 0xd800 || c >= 0xe000) {
    *puc = c;
    return 1;
  }
  // A high surrogate needs a low one after it within the same name. An unpaired surrogate of
  // either kind becomes U+FFFD and takes one unit.
  if (c < 0xdc00 && available >= 2) {
    const uint32_t c2 = le16(units + 2);
    // The constant removes both surrogate bases and adds 0x10000 in one step. 0xd83d and 0xde00
    // give 0x360f400 + 0xde00 - 0x35fdc00 = 0x1f600.
    if (c2 >= 0xdc00 && c2 < 0xe000) {
      *puc = c * 1024 + c2 - 0x35fdc00;
      return 2;
    }
  }
  *puc = 0xfffd;
  return 1;
}

// Works on the finished tree by relinking its entries; replacement data comes from POOL and
// nothing is freed singly. Once FAILED is set the tree may be half merged and must not be written
// out.
struct merger {
  kel *obj;
  objalloc *pool;
  bool failed = false;

  // After a reported failure: the merge is abandoned.
  void fail() {
    kel_set_error(kel_error_file_truncated);
    failed = true;
  }

  // Gives the order used for sorting, and 0 for entries that must be merged. Names are compared in
  // lower case, so two that differ only in case count as equal.
  static int compare(const rsrc_entry *a, const rsrc_entry *b, bool is_name) {
    if (!is_name) return static_cast<int32_t>(a->id - b->id);
    const uint32_t n = a->len < b->len ? a->len : b->len;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t ca, cb;
      const unsigned ua = u16_mbtouc(&ca, a->string + 2 * i, a->len - i);
      const unsigned ub = u16_mbtouc(&cb, b->string + 2 * i, b->len - i);
      if (ua != ub) return static_cast<int>(ua) - static_cast<int>(ub);
      const int diff = static_cast<int>(std::towlower(static_cast<wint_t>(ca))) -
                       static_cast<int>(std::towlower(static_cast<wint_t>(cb)));
      if (diff != 0) return diff;
    }
    // When one name is the start of the other, the shorter comes first: "AB" against "ABC" gives
    // -1.
    return static_cast<int>(a->len) - static_cast<int>(b->len);
  }

  // Accepts a null entry, so that callers can test ancestors without first checking that the climb
  // stayed inside the tree.
  static bool is_id(const rsrc_entry *e, uint32_t id) {
    return e != nullptr && !e->is_name && e->id == id;
  }

  // The entry above the directory holding E's directory list: the entry
  // of E's parent directory.
  static const rsrc_entry *entry_of(const rsrc_directory *dir) {
    return dir != nullptr ? dir->entry : nullptr;
  }
  static const rsrc_directory *parent_of(const rsrc_entry *e) {
    return e != nullptr ? e->parent : nullptr;
  }

  // E is expected to be a name entry under the manifest type. It counts as default when its
  // directory holds nothing but the single language 0.
  static bool default_manifest(const rsrc_entry *e) {
    const rsrc_directory *d = e->dir;
    return d != nullptr && d->names.num_entries == 0 && d->ids.num_entries == 1 &&
           is_id(d->ids.first_entry, 0);
  }

  // Moves all entries of FROM to the end of TO without copying them. The new parent is set first,
  // because the merge rules find the type and name of an entry through it. FROM is emptied so that
  // no entry is in two lists.
  void append(rsrc_entries &to, rsrc_entries &from, rsrc_directory *parent) {
    for (rsrc_entry *e = from.first_entry; e != nullptr; e = e->next_entry) e->parent = parent;
    if (from.first_entry == nullptr) return;
    if (to.last_entry != nullptr)
      to.last_entry->next_entry = from.first_entry;
    else
      to.first_entry = from.first_entry;
    to.last_entry = from.last_entry;
    to.num_entries += from.num_entries;
    from = {};
  }

  // The description of leaf entry A for the duplicate-leaf message, cut
  // to the buffer.
  static void describe(char *buf, size_t size, const rsrc_entry *lang,
                       const rsrc_entry *name, const rsrc_entry *type) {
    size_t at = 0;
    buf[0] = '\0';
#define add(...) append_text(buf, size, &at, __VA_ARGS__)
    auto print_name = [&](const rsrc_entry *e) {
      // Only the low byte of each unit is printed, so characters outside Latin-1 do not come out
      // as themselves in the message.
      for (uint32_t i = 0; i < e->len; ++i) add("%c", static_cast<char>(e->string[2 * i]));
    };
    static const struct {
      uint32_t id;
      const char *text;
    } types[] = {{1, " (CURSOR)"},     {2, " (BITMAP)"},        {3, " (ICON)"},
                 {4, " (MENU)"},       {5, " (DIALOG)"},        {6, " (STRING)"},
                 {7, " (FONTDIR)"},    {8, " (FONT)"},          {9, " (ACCELERATOR)"},
                 {10, " (RCDATA)"},    {11, " (MESSAGETABLE)"}, {12, " (GROUP_CURSOR)"},
                 {14, " (GROUP_ICON)"}, {16, " (VERSION)"},     {17, " (DLGINCLUDE)"},
                 {19, " (PLUGPLAY)"},  {20, " (VXD)"},          {21, " (ANICURSOR)"},
                 {22, " (ANIICON)"},   {23, " (HTML)"},         {24, " (MANIFEST)"},
                 {240, " (DLGINIT)"},  {241, " (TOOLBAR)"}};
    add("type: ");
    if (type->is_name) {
      print_name(type);
    } else {
      add("%x", type->id);
      for (const auto &t : types)
        if (t.id == type->id) add("%s", t.text);
    }
    add(" name: ");
    if (name->is_name) {
      print_name(name);
    } else {
      add("%x", name->id);
      // String tables hold 16 strings each and are numbered from 1, so table 3 covers ids 32 to
      // 47.
      if (is_id(type, kTypeString))
        add(" (resource id range: %d - %d)", static_cast<int>((name->id - 1) * 16),
            static_cast<int>(name->id * 16 - 1));
    }
    add(" lang: ");
    if (lang->is_name)
      print_name(lang);
    else
      add("%x", lang->id);
#undef add
  }

  // Combines the string-table leaf B into A; false after a report.
  bool merge_strings(rsrc_entry *a, const rsrc_entry *b) {
    // AT is the offset of a string's length word within the leaf, and LEN counts 16-bit units, not
    // bytes.
    struct counted {
      uint32_t at, len;
    };
    counted sa[16], sb[16];
    // A string table is 16 counted strings in a row, where an unused slot is just a zero length
    // word. Bytes after the sixteenth string are ignored. The first size test keeps the
    // subtraction in the second from wrapping.
    auto parse = [](const rsrc_leaf *l, counted *out) {
      uint64_t at = 0;
      for (int i = 0; i < 16; ++i) {
        if (l->size < at + 2) return false;
        const uint32_t len = le16(l->data + at);
        if (l->size - at - 2 < 2 * uint64_t{len}) return false;
        out[i] = {static_cast<uint32_t>(at), len};
        at += 2 + 2 * uint64_t{len};
      }
      return true;
    };
    if (!parse(a->leaf, sa) || !parse(b->leaf, sb)) {
      _kel_report(".rsrc merge failure: corrupt string resource");
      fail();
      return false;
    }
    const rsrc_entry *name = entry_of(a->parent);
    // Counts only text that A lacks, since A already has a length word for every slot. If A is all
    // empty (32 bytes) and B holds one string of 2 units, ADDED is 4 and the new leaf takes 36
    // bytes.
    uint64_t added = 0;
    for (int i = 0; i < 16; ++i) {
      if (sa[i].len == 0) {
        added += 2 * uint64_t{sb[i].len};
      } else if (sb[i].len != 0 &&
                 (sa[i].len != sb[i].len ||
                  std::memcmp(a->leaf->data + sa[i].at + 2, b->leaf->data + sb[i].at + 2,
                              2 * uint64_t{sa[i].len}) != 0)) {
        if (name != nullptr && !name->is_name) {
          // Table 3 and slot 5 give string id (3 - 1) * 16 + 5 = 37.
          _kel_report(".rsrc merge failure: duplicate string resource: %d",
                      static_cast<int>((name->id - 1) * 16 + static_cast<uint32_t>(i)));
          fail();
        } else {
          _kel_report(".rsrc merge failure: duplicate string resource");
      fail();
        }
        return false;
      }
    }
    // B brings nothing new, so A keeps its data and no memory is taken.
    if (added == 0) return true;
    const uint64_t size = uint64_t{a->leaf->size} + added;
    if (size > UINT32_MAX) {
      _kel_report(".rsrc merge failure: corrupt string resource");
      fail();
      return false;
    }
    auto *data = static_cast<uint8_t *>(objalloc_alloc(pool, size));
    if (data == nullptr) {
      failed = true;
      return false;
    }
    // The zeros serve as length words for slots empty on both sides, and fill the tail if A had
    // bytes after its sixteenth string.
    std::memset(data, 0, size);
    uint64_t at = 0;
    for (int i = 0; i < 16; ++i) {
      const uint8_t *from = nullptr;
      uint32_t len = 0;
      if (sa[i].len != 0) {
        from = a->leaf->data + sa[i].at;
        len = sa[i].len;
      } else if (sb[i].len != 0) {
        from = b->leaf->data + sb[i].at;
        len = sb[i].len;
      }
      if (at + 2 + 2 * uint64_t{len} > size) {
        kel_assert(KEL_SOURCE_NAME, __LINE__);
        break;
      }
      if (from != nullptr)
        std::memcpy(data + at, from, 2 + 2 * uint64_t{len});
      at += 2 + 2 * uint64_t{len};
    }
    // Only A's leaf is changed. B still points at its old data and is dropped by the caller.
    a->leaf->data = data;
    a->leaf->size = static_cast<uint32_t>(size);
    return true;
  }

  // Sorts CHAIN, the list of directory DIR (null at the top), merging
  // equal entries.
  void sort_entries(rsrc_entries *chain, bool is_name, rsrc_directory *dir) {
    // A bubble sort on the linked list that also merges equal neighbours. It repeats until a pass
    // swaps nothing. Ids 3, 1, 3 become 1, 3, 3 in the first pass, where the two 3s are then
    // merged, and the second pass finds nothing to do.
    bool swapped = chain->num_entries >= 2;
    while (swapped && !failed) {
      swapped = false;
      // LINK is the pointer that leads to A, either the list head or the next_entry before it. It
      // must move along with A, or a swap would cut the list.
      rsrc_entry **link = &chain->first_entry;
      rsrc_entry *a = chain->first_entry;
      while (a != nullptr && a->next_entry != nullptr && chain->num_entries >= 2) {
        rsrc_entry *b = a->next_entry;
        const int cmp = compare(a, b, is_name);
        // B is put in front of A, and A stays current to be compared with its new neighbour. Equal
        // entries are never swapped, so the one from the earlier block survives a merge.
        if (cmp > 0) {
          a->next_entry = b->next_entry;
          b->next_entry = a;
          *link = b;
          link = &b->next_entry;
          swapped = true;
          continue;
        }
        if (cmp < 0) {
          link = &a->next_entry;
          a = b;
          continue;
        }
        bool drop_b = false;
        const rsrc_entry *dir_entry = entry_of(dir);
        if (a->is_dir && b->is_dir) {
          // DIR is the manifest type's directory here, and its entry 1 is the manifest of a
          // program. A default one gives way to the other; if both are default, B is dropped.
          if (!is_name && a->id == 1 && is_id(dir_entry, kTypeManifest)) {
            if (default_manifest(b)) {
              drop_b = true;
            } else if (default_manifest(a)) {
              *link = b;
              --chain->num_entries;
              // A has just been unlinked, so B takes its place and LINK stays as it is.
              a = b;
              continue;
            } else {
              _kel_report(".rsrc merge failure: multiple non-default manifests");
      fail();
              break;
            }
          } else {
            rsrc_directory *da = a->dir, *db = b->dir;
            // Directories are joined only if characteristics and version agree. The time stamp is
            // not compared.
            if (da->characteristics != db->characteristics) {
              _kel_report(".rsrc merge failure: dirs with differing characteristics\n");
      fail();
            } else if (da->major != db->major || da->minor != db->minor) {
              _kel_report(".rsrc merge failure: differing directory versions\n");
      fail();
            } else {
              // B's children are appended to A's, and sorting A's lists then merges any that are
              // equal. This is how the merge descends from type to name to language.
              append(da->names, db->names, da);
              append(da->ids, db->ids, da);
              sort_entries(&da->names, true, da);
              sort_entries(&da->ids, false, da);
            }
            drop_b = true;
          }
        } else if (a->is_dir != b->is_dir) {
          _kel_report(".rsrc merge failure: a directory matches a leaf");
      fail();
          break;
        } else {
          // Two leaves: under a language directory whose name entry is
          // DIR_ENTRY, in the name directory of the type entry above.
          const rsrc_entry *type_entry = entry_of(parent_of(dir_entry));
          // Two leaves of the default manifest (type 24, name 1, language 0) are no conflict; the
          // first one is kept.
          if (is_id(a, 0) && is_id(dir_entry, 1) && is_id(type_entry, kTypeManifest)) {
            drop_b = true;
          } else if (is_id(type_entry, kTypeString)) {
            if (!merge_strings(a, b)) break;
            drop_b = true;
          } else if (dir == nullptr || dir_entry == nullptr || parent_of(dir_entry) == nullptr ||
                     type_entry == nullptr) {
            _kel_report(".rsrc merge failure: duplicate leaf");
      fail();
            break;
          } else {
            char text[256];
            describe(text, sizeof text, a, dir_entry, type_entry);
            _kel_report(".rsrc merge failure: duplicate leaf: %s", text);
            fail();
            break;
          }
        }
        if (drop_b) {
          // A stays current after B is unlinked, so a third equal entry is merged into it as well.
          a->next_entry = b->next_entry;
          --chain->num_entries;
        }
      }
    }
    // The list's last entry, whatever ended the sort: later merges append
    // to it.
    chain->last_entry = nullptr;
    for (rsrc_entry *e = chain->first_entry; e != nullptr; e = e->next_entry)
      chain->last_entry = e;
  }
};

struct region_sizes {
  uint64_t tables = 0, strings = 0, leaves = 0, data = 0;
};

// The sums must follow exactly what write_directory and write_entry use up, because the writer
// does not check its positions against the regions.
void compute_region_sizes(const rsrc_directory *dir, region_sizes &r) {
  r.tables += 16;
  for (const rsrc_entries *list : {&dir->names, &dir->ids}) {
    for (const rsrc_entry *e = list->first_entry; e != nullptr; e = e->next_entry) {
      r.tables += 8;
      if (e->is_name) r.strings += 2 + 2 * uint64_t{e->len};
      if (e->is_dir)
        compute_region_sizes(e->dir, r);
      else {
        r.leaves += 16;
        // Each piece of data is padded to a multiple of 8: 13 bytes take 16.
        r.data += (uint64_t{e->leaf->size} + 7) & ~uint64_t{7};
      }
    }
  }
}

// The cursors are offsets from START, one for each region, and only move forward. BIAS is added
// where the format wants an image-relative address instead of an offset.
struct rsrc_write_data {
  uint8_t *start;
  uint64_t next_table, next_leaf, next_string, next_data;
  uint64_t bias;
};

void write_directory(rsrc_write_data &w, const rsrc_directory *dir);

void write_entry(rsrc_write_data &w, uint8_t *slot, const rsrc_entry *e) {
  if (e->is_name) {
    put32(slot, static_cast<uint32_t>(w.next_string) | kHighBit);
    put16(w.start + w.next_string, e->len);
    std::memcpy(w.start + w.next_string + 2, e->string, 2 * uint64_t{e->len});
    w.next_string += 2 + 2 * uint64_t{e->len};
  } else {
    put32(slot, e->id);
  }
  if (e->is_dir) {
    // The offset has to be stored before the call, since write_directory claims its table at
    // next_table and moves the cursor on.
    put32(slot + 4, static_cast<uint32_t>(w.next_table) | kHighBit);
    write_directory(w, e->dir);
    return;
  }
  put32(slot + 4, static_cast<uint32_t>(w.next_leaf));
  uint8_t *leaf = w.start + w.next_leaf;
  // This is the one address in the tree that is relative to the image. Data at offset 0x240 in a
  // section at 0x5000 is recorded as 0x5240.
  put32(leaf, static_cast<uint32_t>(w.next_data + w.bias));
  put32(leaf + 4, e->leaf->size);
  put32(leaf + 8, e->leaf->codepage);
  put32(leaf + 12, 0);
  w.next_leaf += 16;
  std::memcpy(w.start + w.next_data, e->leaf->data, e->leaf->size);
  w.next_data += (uint64_t{e->leaf->size} + 7) & ~uint64_t{7};
}

void write_directory(rsrc_write_data &w, const rsrc_directory *dir) {
  uint8_t *t = w.start + w.next_table;
  put32(t, dir->characteristics);
  // The time stamp is written as zero, so the output does not depend on the stamps of the inputs.
  put32(t + 4, 0);
  put16(t + 8, dir->major);
  put16(t + 10, dir->minor);
  put16(t + 12, dir->names.num_entries);
  put16(t + 14, dir->ids.num_entries);
  uint8_t *slot = t + 16;
  // The table and all its slots are claimed before any entry is written, so subdirectories land
  // behind it. One name and two ids take 16 + 3 * 8 = 40 bytes.
  w.next_table += 16 + 8 * (uint64_t{dir->names.num_entries} + dir->ids.num_entries);
  uint32_t seen[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const rsrc_entries &list = k == 0 ? dir->names : dir->ids;
    for (const rsrc_entry *e = list.first_entry; e != nullptr; e = e->next_entry) {
      // Stops before an entry of the wrong kind, or one beyond the count, could be written into a
      // slot that was not claimed for it.
      if (e->is_name != (k == 0) || ++seen[k] > list.num_entries) {
        kel_assert(KEL_SOURCE_NAME, __LINE__);
        break;
      }
      write_entry(w, slot, e);
      slot += 8;
    }
    if (seen[k] != list.num_entries) kel_assert(KEL_SOURCE_NAME, __LINE__);
  }
}

// Frees the pool on every way out of rsrc_merge. The tree and the combined string tables go with
// it, so the output must be a full copy in other memory.
struct pool_ptr {
  objalloc *p = objalloc_create();
  ~pool_ptr() {
    if (p != nullptr) objalloc_free(p);
  }
};

}  // namespace

namespace kel_coff {

// Checks every block before building anything, then gathers all blocks under one new top
// directory, sorts it and writes it out. The input image is only read. On success the result
// belongs to OBJ's memory.
bool rsrc_merge(kel *obj, const uint8_t *image, uint64_t raw_size,
                std::span<const uint64_t> block_sizes, uint64_t section_rva,
                uint64_t alignment, rsrc_merged *out) {
  *out = {};
  // With fewer than two blocks there is nothing to merge. The result is true with OUT left empty,
  // so a caller has to look at OUT as well.
  if (block_sizes.size() < 2) return true;
  const char *file = obj != nullptr && obj->filename != nullptr ? obj->filename : "";
  auto corrupt = [&] {
    _kel_report("%s: .rsrc merge failure: corrupt .rsrc section", file);
    kel_set_error(kel_error_file_truncated);
    return false;
  };
  auto unexpected_size = [&] {
    _kel_report("%s: .rsrc merge failure: unexpected .rsrc size", file);
    kel_set_error(kel_error_file_truncated);
    return false;
  };

  // Each block must hold a whole tree within its size.
  uint64_t p = 0;
  for (uint64_t size : block_sizes) {
    if (p > raw_size) return unexpected_size();
    // The walker may read up to the end of the section, not just of the block; the size test below
    // then confines the tree to its block. No pool is needed because this pass builds nothing.
    walker w{obj, nullptr, image, raw_size, p, section_rva + p, raw_size / 8 + 1, false};
    const uint64_t r = w.directory(p, 0, nullptr, nullptr);
    if (r > raw_size) return corrupt();
    if (r - p > size) return unexpected_size();
    p += size;
  }

  pool_ptr pool;
  if (pool.p == nullptr) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  merger m{obj, pool.p};
  auto *top = static_cast<rsrc_directory *>(objalloc_alloc(pool.p, sizeof(rsrc_directory)));
  if (top == nullptr) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  std::memset(top, 0, sizeof *top);
  p = 0;
  bool first = true;
  for (uint64_t size : block_sizes) {
    walker w{obj, pool.p, image, raw_size, p, section_rva + p, raw_size / 8 + 1, true};
    rsrc_directory *dir = nullptr;
    const uint64_t r = w.directory(p, 0, nullptr, &dir);
    // This test must come before the next one, which would otherwise report a lack of memory as a
    // corrupt section.
    if (w.out_of_memory) {
      kel_set_error(kel_error_no_memory);
      return false;
    }
    if (r > raw_size || dir == nullptr) return corrupt();
    // The header of the merged top directory is taken from the first block. The other blocks' top
    // headers are not compared with it.
    if (first) {
      top->characteristics = dir->characteristics;
      top->time = dir->time;
      top->major = dir->major;
      top->minor = dir->minor;
      first = false;
    }
    // Blocks are joined in their order in the section, and the sort keeps that order among equals,
    // so earlier inputs take precedence.
    m.append(top->names, dir->names, top);
    m.append(top->ids, dir->ids, top);
    p += size;
  }
  // The top directory is passed as null, so no manifest or string rule can apply to the type
  // entries themselves.
  m.sort_entries(&top->names, true, nullptr);
  if (!m.failed) m.sort_entries(&top->ids, false, nullptr);
  if (m.failed) return false;

  region_sizes r;
  compute_region_sizes(top, r);
  // Tables and leaves are multiples of 8 already, so rounding the names makes the data region
  // start at a multiple of 8 too.
  r.strings = (r.strings + 7) & ~uint64_t{7};
  const uint64_t align = alignment != 0 ? alignment : 1;
  // The sum is rounded to 4 and then to the alignment. A sum of 0x234 with an alignment of 0x200
  // gives 0x433, which is cut to 0x400. An alignment of 0 counts as 1.
  const uint64_t needed =
      ((r.tables + r.leaves + r.strings + r.data + 3) & ~uint64_t{3}) + align - 1;
  const uint64_t rounded = needed / align * align;
  const uint64_t block = rounded > raw_size ? rounded : raw_size;
  // The memory is zeroed, so the padding between pieces and the space after the tree read as zero.
  // It is never smaller than the old section contents.
  auto *dst = static_cast<uint8_t *>(kel_zalloc(obj, block != 0 ? block : 1));
  if (dst == nullptr) return false;
  // The regions follow one another as tables, leaves, names and data. A single numbered resource
  // has three tables of 24 bytes, so its leaf starts at 72 and, without names, its data at 88.
  rsrc_write_data w{dst, 0, r.tables, r.tables + r.leaves, r.tables + r.leaves + r.strings,
                    section_rva};
  write_directory(w, top);
  // The size reported comes from where the writer ended, rounded as above, and can be less than
  // the memory allocated.
  uint64_t size = (w.next_data + 3) & ~uint64_t{3};
  size = (size + align - 1) / align * align;
  out->image = dst;
  out->size = size;
  return true;
}

}  // namespace kel_coff
