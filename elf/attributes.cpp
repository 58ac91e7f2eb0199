// ELF object attributes: the store of an object's tagged values (tags 0 to
// 70 in a fixed array per vendor, higher tags in an ordered list), reading
// an attribute section into it, sizing and writing the section of an
// output, copying between objects and the merge helpers.
//
// Vendor 0 is the processor vendor, named by the back end (none of ours
// names one); vendor 1 is "gnu".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <type_traits>

#include "core/diag.h"
#include "core/file-range.h"
#include "core/reader.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace {

// Keeps the attributes of ELF objects in memory and converts them to and from the bytes of an
// attribute section. Reading goes from vendor to subsection to value; the type worked out from the
// tag decides how a value is decoded, and high tags are gathered, sorted and merged into the
// object's list. Writing takes two calls, one for the size and one to fill a buffer of exactly
// that size, and the attributes must not change in between. Lookup and the merge of unknown tags
// rely on the list staying ordered by tag, which insertion and reading both maintain.
constexpr const char kSource[] = "elf-attrs";
constexpr unsigned kFirstWrittenTag = 2;  // tags 0 and 1 are never values
constexpr int kVendorCount = OBJ_ATTR_LAST + 1;

// Nodes come from the object's allocator and no destructor is run on them, so the type must not
// need one.
static_assert(std::is_trivially_destructible_v<kel_elf_obj_attr_list>);

const kel_elf_backend_data *bed_of(const kel *obj) {
  return kel_elf_get_backend_data(obj);
}

// The private data must exist as well, because the attribute store is reached through it.
bool is_elf(const kel *obj) {
  return obj != nullptr && obj->target != nullptr &&
         obj->target->flavour == kel_flavour_elf &&
         obj->format_data != nullptr;
}

bool valid_vendor(int vendor) { return vendor >= 0 && vendor < kVendorCount; }

// Nothing is checked here: the caller must pass a valid vendor and an object with ELF data. The
// result is an array indexed by tag.
kel_elf_obj_attr *known(kel *obj, int vendor) {
  return kel_elf_tdata(obj)->known_attributes[vendor];
}

// Returns a reference so that callers can relink the head of the list.
kel_elf_obj_attr_list *&others(kel *obj, int vendor) {
  return kel_elf_tdata(obj)->other_attributes[vendor];
}

// Null for the processor vendor when the back end names none; vendor_size then gives 0 and nothing
// is written for it.
const char *vendor_name(const kel *obj, int vendor) {
  return vendor == OBJ_ATTR_PROC ? bed_of(obj)->obj_attrs_vendor : "gnu";
}

bool has_int(const kel_elf_obj_attr &a) {
  return (a.type & KEL_ELF_ATTR_TYPE_FLAG_INT_VAL) != 0;
}
bool has_str(const kel_elf_obj_attr &a) {
  return (a.type & KEL_ELF_ATTR_TYPE_FLAG_STR_VAL) != 0;
}

// A default value is not written.
bool is_default(const kel_elf_obj_attr &a) {
  // A nonzero number or a nonempty string settles the matter first. NO_DEFAULT matters only for
  // zero or empty values, which it forces to be written. A type of 0 is a default and is left out.
  if (has_int(a) && a.i != 0) return false;
  if (has_str(a) && a.s != nullptr && *a.s != '\0') return false;
  if ((a.type & KEL_ELF_ATTR_TYPE_FLAG_NO_DEFAULT) != 0) return false;
  return true;
}

// Seven bits go into each byte and 0 still takes one, so 127 needs 1 byte and 128 needs 2.
size_t uleb_size(uint64_t value) {
  size_t n = 1;
  while ((value >>= 7) != 0) ++n;
  return n;
}

// The low seven bits go first, and the top bit says that more bytes follow: 300 becomes 0xac 0x02.
uint8_t *put_uleb(uint8_t *p, uint64_t value) {
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    *p++ = byte;
  } while (value != 0);
  return p;
}

// Must match the bytes written by write_attr, since the buffer is sized from it. Tag 4 with number
// 1 takes 2 bytes, and a null string still costs its terminator.
uint64_t attr_size(unsigned tag, const kel_elf_obj_attr &a) {
  if (is_default(a)) return 0;
  uint64_t size = uleb_size(tag);
  if (has_int(a)) size += uleb_size(a.i);
  if (has_str(a)) size += (a.s != nullptr ? std::strlen(a.s) : 0) + 1;
  return size;
}

uint8_t *write_attr(uint8_t *p, unsigned tag, const kel_elf_obj_attr &a) {
  if (is_default(a)) return p;
  p = put_uleb(p, tag);
  // The number goes before the string, the order in which parse_file_attributes reads them.
  if (has_int(a)) p = put_uleb(p, a.i);
  if (has_str(a)) {
    const size_t len = a.s != nullptr ? std::strlen(a.s) : 0;
    if (len != 0) std::memcpy(p, a.s, len);
    p += len;
    *p++ = '\0';
  }
  return p;
}

// The known tag written in slot I: the back end may reorder them.  An
// order that names no known tag writes nothing in that slot.
bool slot_tag(const kel *obj, unsigned i, unsigned *tag) {
  // When the result is false *tag is not set, so callers must test the result before using it.
  const auto order = bed_of(obj)->obj_attrs_order;
  if (order == nullptr) {
    *tag = i;
    return true;
  }
  const int t = order(static_cast<int>(i));
  if (t < 0 || t >= NUM_KNOWN_OBJ_ATTRIBUTES) return false;
  *tag = static_cast<unsigned>(t);
  return true;
}

uint64_t vendor_size(kel *obj, int vendor) {
  const char *name = vendor_name(obj, vendor);
  if (name == nullptr) return 0;
  uint64_t size = 0;
  const kel_elf_obj_attr *attrs = known(obj, vendor);
  for (unsigned i = kFirstWrittenTag; i < NUM_KNOWN_OBJ_ATTRIBUTES; ++i) {
    unsigned tag;
    if (slot_tag(obj, i, &tag)) size += attr_size(tag, attrs[tag]);
  }
  for (const kel_elf_obj_attr_list *n = others(obj, vendor); n != nullptr;
       n = n->next)
    size += attr_size(n->tag, n->attr);
  // A named processor vendor gets its header even without values, while an empty "gnu" vendor is
  // left out.
  if (size == 0 && vendor != OBJ_ATTR_PROC) return 0;
  // The 10 bytes are the vendor length (4), the terminator of the name (1), the file tag (1) and
  // the subsection length (4). One 2-byte value under "gnu" gives 2 + 10 + 3 = 15.
  return size + 10 + std::strlen(name);
}

// SIZE must be a nonzero result of vendor_size for the same vendor, which also ensures that the
// name is not null.
uint8_t *write_vendor(kel *obj, int vendor, uint8_t *p, uint64_t size) {
  const char *name = vendor_name(obj, vendor);
  const size_t name_size = std::strlen(name) + 1;
  const auto put32 = obj->target->put_32;
  put32(size, p);
  p += 4;
  std::memcpy(p, name, name_size);
  p += name_size;
  *p++ = Tag_File;
  // The inner length includes its own tag and length field: for a "gnu" vendor of 15 bytes it is
  // 15 - 4 - 4 = 7, of which 2 are values.
  put32(size - 4 - name_size, p);
  p += 4;
  const kel_elf_obj_attr *attrs = known(obj, vendor);
  for (unsigned i = kFirstWrittenTag; i < NUM_KNOWN_OBJ_ATTRIBUTES; ++i) {
    unsigned tag;
    if (slot_tag(obj, i, &tag)) p = write_attr(p, tag, attrs[tag]);
  }
  for (const kel_elf_obj_attr_list *n = others(obj, vendor); n != nullptr;
       n = n->next)
    p = write_attr(p, n->tag, n->attr);
  return p;
}

// Links NODE into the vendor's list after every node whose tag is not
// above its own.
void insert_node(kel *obj, int vendor, kel_elf_obj_attr_list *node) {
  // Nothing is replaced, so a tag may occur more than once, with the oldest node first.
  kel_elf_obj_attr_list **link = &others(obj, vendor);
  while (*link != nullptr && (*link)->tag <= node->tag) link = &(*link)->next;
  node->next = *link;
  *link = node;
}

kel_elf_obj_attr_list *new_node(kel *obj, unsigned tag) {
  auto *node = static_cast<kel_elf_obj_attr_list *>(
      kel_zalloc(obj, sizeof(kel_elf_obj_attr_list)));
  if (node != nullptr) node->tag = tag;
  return node;
}

// The value of TAG for a new setting: the array slot of a known tag, else
// a new list node.
kel_elf_obj_attr *new_attr(kel *obj, int vendor, unsigned tag) {
  if (!valid_vendor(vendor)) {
    _kel_abort(kSource, 424, "_kel_elf_obj_attrs_arg_type");
  }
  kel_elf_obj_attr *attr;
  if (tag < NUM_KNOWN_OBJ_ATTRIBUTES) {
    // A known tag has a single slot, so setting it again overwrites the value, while a higher tag
    // gets a new node each time.
    attr = &known(obj, vendor)[tag];
  } else {
    kel_elf_obj_attr_list *node = new_node(obj, tag);
    if (node == nullptr) return nullptr;
    insert_node(obj, vendor, node);
    attr = &node->attr;
  }
  // The type follows from the tag and not from the setter called, so a number set on a string-only
  // tag is stored but never written.
  attr->type = _kel_elf_obj_attrs_arg_type(obj, vendor, tag);
  return attr;
}

bool same_strings(const char *a, const char *b) {
  // Null equals only null, not an empty string.
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// Values of unknown tags survive a merge only when they are equal.
bool values_match(const kel_elf_obj_attr &a, const kel_elf_obj_attr &b) {
  return a.i == b.i && same_strings(a.s, b.s);
}

bool handle_unknown(kel *obj, int tag) {
  // Without a hook, unknown tags are accepted.
  const auto hook = bed_of(obj)->obj_attrs_handle_unknown;
  return hook == nullptr || hook(obj, tag);
}

// ---- Reading ----

// Stable merge sort of a chain of nodes by tag.
kel_elf_obj_attr_list *sort_chain(kel_elf_obj_attr_list *head, size_t count) {
  // Clearing the link of each single node is what separates the halves. COUNT must be the true
  // length of the chain.
  if (count <= 1) {
    if (head != nullptr) head->next = nullptr;
    return head;
  }
  const size_t half = count / 2;
  kel_elf_obj_attr_list *second = head;
  // The second half is located before the first is sorted, because sorting rewrites the links that
  // lead to it.
  for (size_t i = 0; i < half; ++i) second = second->next;
  kel_elf_obj_attr_list *a = sort_chain(head, half);
  kel_elf_obj_attr_list *b = sort_chain(second, count - half);
  kel_elf_obj_attr_list *out = nullptr;
  kel_elf_obj_attr_list **tail = &out;
  while (a != nullptr && b != nullptr) {
    // b is taken only when its tag is strictly lower, so equal tags keep the order of the section.
    kel_elf_obj_attr_list **take = b->tag < a->tag ? &b : &a;
    *tail = *take;
    tail = &(*take)->next;
    *take = (*take)->next;
  }
  *tail = a != nullptr ? a : b;
  return out;
}

// The list values of one section, gathered in section order and merged
// into the object's list at the end: the same order as adding them one by
// one, without walking the list for each of them.
struct pending_list {
  kel_elf_obj_attr_list *head = nullptr;
  // The link to fill next: head while the list is empty, then the next field of the last node.
  kel_elf_obj_attr_list **tail = &head;
  size_t count = 0;
};

void merge_pending(kel *obj, int vendor, pending_list &pending) {
  if (pending.count == 0) return;
  kel_elf_obj_attr_list *b = sort_chain(pending.head, pending.count);
  // Both lists are in order, so link only moves forward. Existing tags 72 and 80 with pending tags
  // 80 and 75 become 72, 75, 80, 80, with the old 80 first.
  kel_elf_obj_attr_list **link = &others(obj, vendor);
  while (b != nullptr) {
    // Existing nodes with the same tag stay first.
    while (*link != nullptr && (*link)->tag <= b->tag) link = &(*link)->next;
    kel_elf_obj_attr_list *next = b->next;
    b->next = *link;
    *link = b;
    link = &b->next;
    b = next;
  }
  pending = pending_list{};
}

// Stores one decoded value.  Known tags go straight to the array; list
// values are gathered in PENDING.
void store_value(kel *obj, int vendor, unsigned tag, int type, uint32_t i,
                 const char *s, pending_list &pending) {
  kel_elf_obj_attr *attr;
  if (tag < NUM_KNOWN_OBJ_ATTRIBUTES) {
    // When a known tag is repeated, the later value overwrites the earlier one.
    attr = &known(obj, vendor)[tag];
  } else {
    kel_elf_obj_attr_list *node = new_node(obj, tag);
    if (node == nullptr) return;
    *pending.tail = node;
    pending.tail = &node->next;
    ++pending.count;
    attr = &node->attr;
  }
  attr->type = type;
  if ((type & KEL_ELF_ATTR_TYPE_FLAG_INT_VAL) != 0) attr->i = i;
  // S points into the section buffer, which is freed when parsing ends, so the object needs its
  // own copy.
  if ((type & KEL_ELF_ATTR_TYPE_FLAG_STR_VAL) != 0)
    attr->s = _kel_elf_attr_strdup(obj, s);
}

// Decodes the attributes of one file subsection.  False when the bytes
// are damaged (the parse then ends).
bool parse_file_attributes(kel *obj, int vendor,
                           std::span<const uint8_t> content,
                           pending_list &pending) {
  kel_reader r(content);
  while (!r.at_end()) {
    uint64_t tag;
    // Tags are kept in 32 bits; a larger one counts as damage, since cutting it down would turn it
    // into a different tag.
    if (!r.uleb(tag) || tag > UINT32_MAX) return false;
    const unsigned utag = static_cast<unsigned>(tag);
    const int type = _kel_elf_obj_attrs_arg_type(obj, vendor, utag);
    uint64_t value = 0;
    const char *s = nullptr;
    // The bytes do not say what kind of value follows, so the type from the tag is the only guide;
    // a wrong one would misread the rest of the subsection.
    switch (type & (KEL_ELF_ATTR_TYPE_FLAG_INT_VAL |
                    KEL_ELF_ATTR_TYPE_FLAG_STR_VAL)) {
      case KEL_ELF_ATTR_TYPE_FLAG_STR_VAL:
        if (!r.cstr(s)) return false;
        break;
      case KEL_ELF_ATTR_TYPE_FLAG_INT_VAL | KEL_ELF_ATTR_TYPE_FLAG_STR_VAL:
        if (!r.uleb(value) || !r.cstr(s)) return false;
        break;
      case KEL_ELF_ATTR_TYPE_FLAG_INT_VAL:
        if (!r.uleb(value)) return false;
        break;
      default:
        _kel_abort(kSource, 552, "_kel_elf_parse_attributes");
    }
    // Only the low 32 bits of a number are kept.
    store_value(obj, vendor, utag, type, static_cast<uint32_t>(value), s,
                pending);
  }
  return true;
}

// Reads the subsections of one known vendor, BYTES being what follows the
// vendor name.  False when the parse must end.
bool parse_vendor(kel *obj, int vendor, std::span<const uint8_t> bytes,
                  const uint8_t *buffer_end, pending_list &pending) {
  const uint8_t *p = bytes.data();
  const uint8_t *const end = p + bytes.size();
  while (p < end) {
    const uint8_t *const start = p;
    size_t tag_size;
    const uint64_t tag = kel_read_uleb128(
        std::span<const uint8_t>(p, static_cast<size_t>(buffer_end - p)),
        &tag_size);
    if (tag_size == 0) return false;
    p += tag_size;
    // Too few bytes for a length and some content, or a length of zero, ends only this vendor;
    // true lets the caller go on to the next one.
    if (buffer_end - p < 5) return true;
    uint64_t length = obj->target->get_32(p);
    p += 4;
    if (length == 0) return true;
    // The length counts from the tag, so it is compared with what is left from start and cut to
    // fit. A 1-byte tag with length 7 leaves 7 - 5 = 2 bytes of values.
    const uint64_t left = static_cast<uint64_t>(end - start);
    if (length > left) length = left;
    // A shorter length would put content_end before p.
    if (length < tag_size + 4) return false;
    const uint8_t *content_end = start + length;
    if (content_end > buffer_end) content_end = buffer_end;
    // Subsections with other tags are stepped over by their length and their values are not kept.
    if (tag == Tag_File) {
      if (!parse_file_attributes(
              obj, vendor,
              std::span<const uint8_t>(p, static_cast<size_t>(content_end - p)),
              pending))
        return false;
    }
    p = content_end;
  }
  return true;
}

}  // namespace

extern "C" {

// The copy is allocated on OBJ. A null result means either a null input or a failed allocation.
KEL_API char *_kel_elf_attr_strdup(kel *obj, const char *s) {
  if (s == nullptr) return nullptr;
  const size_t size = std::strlen(s) + 1;
  auto *copy = static_cast<char *>(kel_alloc(obj, size));
  if (copy != nullptr) std::memcpy(copy, s, size);
  return copy;
}

KEL_API int _kel_elf_obj_attrs_arg_type(kel *obj, int vendor,
                                        unsigned int tag) {
  switch (vendor) {
    case OBJ_ATTR_PROC: {
      // Without a hook the type is 0, neither number nor string, and such a value counts as a
      // default.
      const auto hook = bed_of(obj)->obj_attrs_arg_type;
      return hook != nullptr ? hook(static_cast<int>(tag)) : 0;
    }
    case OBJ_ATTR_GNU:
      // Tested before the parity rule, which would give this tag only one of its two parts.
      // Otherwise tag 4 holds a number and tag 5 a string.
      if (tag == Tag_compatibility)
        return KEL_ELF_ATTR_TYPE_FLAG_INT_VAL | KEL_ELF_ATTR_TYPE_FLAG_STR_VAL;
      return (tag & 1) != 0 ? KEL_ELF_ATTR_TYPE_FLAG_STR_VAL
                            : KEL_ELF_ATTR_TYPE_FLAG_INT_VAL;
    default:
      _kel_abort(kSource, 424, "_kel_elf_obj_attrs_arg_type");
  }
}

KEL_API kel_size_type kel_elf_obj_attr_size(kel *obj) {
  uint64_t size = 0;
  for (int vendor = OBJ_ATTR_FIRST; vendor <= OBJ_ATTR_LAST; ++vendor)
    size += vendor_size(obj, vendor);
  // The extra byte is the leading 'A', so a lone "gnu" vendor of 15 bytes makes 16. Zero means
  // that there is nothing to write.
  return size != 0 ? size + 1 : 0;
}

KEL_API void kel_elf_set_obj_attr_contents(kel *obj, uint8_t *buffer,
                                           kel_size_type size) {
  // The size is worked out afresh, so a change made since the caller sized the section is caught
  // before anything is written.
  if (size != kel_elf_obj_attr_size(obj))
    _kel_abort(kSource, 225, "kel_elf_set_obj_attr_contents");
  if (size == 0) return;
  uint8_t *p = buffer;
  *p++ = 'A';
  for (int vendor = OBJ_ATTR_FIRST; vendor <= OBJ_ATTR_LAST; ++vendor) {
    const uint64_t vsize = vendor_size(obj, vendor);
    if (vsize != 0) p = write_vendor(obj, vendor, p, vsize);
  }
  // Catches sizing and writing code that no longer agree.
  if (static_cast<kel_size_type>(p - buffer) != size)
    _kel_abort(kSource, 225, "kel_elf_set_obj_attr_contents");
}

KEL_API uint32_t kel_elf_get_obj_attr_int(kel *obj, int vendor,
                                          unsigned int tag) {
  if (!valid_vendor(vendor) || obj->format_data == nullptr) return 0;
  if (tag < NUM_KNOWN_OBJ_ATTRIBUTES) return known(obj, vendor)[tag].i;
  for (const kel_elf_obj_attr_list *n = others(obj, vendor); n != nullptr;
       n = n->next) {
    // The list is ordered, so a higher tag ends the search. Of repeated tags the oldest is found,
    // and a missing tag reads as 0, just like a stored 0.
    if (n->tag == tag) return n->attr.i;
    if (n->tag > tag) break;
  }
  return 0;
}

KEL_API void kel_elf_add_obj_attr_int(kel *obj, int vendor, unsigned int tag,
                                      unsigned int value) {
  kel_elf_obj_attr *attr = new_attr(obj, vendor, tag);
  if (attr != nullptr) attr->i = value;
}

KEL_API void kel_elf_add_obj_attr_string(kel *obj, int vendor,
                                         unsigned int tag, const char *s) {
  kel_elf_obj_attr *attr = new_attr(obj, vendor, tag);
  if (attr != nullptr) attr->s = _kel_elf_attr_strdup(obj, s);
}

KEL_API void kel_elf_add_obj_attr_int_string(kel *obj, int vendor,
                                             unsigned int tag,
                                             unsigned int value,
                                             const char *s) {
  kel_elf_obj_attr *attr = new_attr(obj, vendor, tag);
  if (attr != nullptr) {
    attr->i = value;
    attr->s = _kel_elf_attr_strdup(obj, s);
  }
}

KEL_API void _kel_elf_parse_attributes(kel *obj, elf_shdr *hdr) {
  if (hdr->sh_size == 0) return;
  // Checked before allocating, so that a damaged header cannot ask for more memory than the file
  // has bytes to fill.
  if (!kel_file_range_exists(obj, hdr->sh_offset, hdr->sh_size,
                             kel_error_invalid_operation)) {
    _kel_report("%B: error: attribute section '%A' too big: %#llx",
                kel_diag_object(obj), kel_diag_section(hdr->section),
                static_cast<unsigned long long>(hdr->sh_size));
    return;
  }
  if (hdr->section == nullptr) return;
  const size_t size = static_cast<size_t>(hdr->sh_size);
  auto *contents = static_cast<uint8_t *>(kel_malloc(size));
  if (contents == nullptr) return;
  // Frees the buffer on every return below.
  struct buffer_owner {
    uint8_t *p;
    ~buffer_owner() { std::free(p); }
  } owner{contents};
  if (!kel_get_section_contents(obj, hdr->section, contents, 0, size))
    return;

  const uint8_t *p = contents;
  const uint8_t *const end = contents + size;
  // 'A' marks the one format version handled here; with another the object's store stays as it
  // was.
  if (*p++ != 'A') return;
  const char *proc_name = bed_of(obj)->obj_attrs_vendor;
  uint64_t remaining = size - 1;
  while (remaining != 0 && end - p >= 5) {
    const uint8_t *const start = p;
    uint64_t length = obj->target->get_32(p);
    if (length == 0) break;
    // A vendor that claims more bytes than remain is cut to the end of the section.
    if (length > remaining) length = remaining;
    // A subsection must hold its length and a terminated vendor name with
    // at least one byte after it.
    if (length <= 4) break;
    const size_t name_room = static_cast<size_t>(length - 4);
    const auto *name = reinterpret_cast<const char *>(start + 4);
    const void *nul = std::memchr(name, 0, name_room);
    if (nul == nullptr) break;
    const size_t name_size =
        static_cast<size_t>(static_cast<const char *>(nul) - name) + 1;
    // For "gnu" with length 15, name_room is 11 and name_size 4, which leaves 7 bytes of
    // subsections.
    if (name_size >= name_room) break;
    remaining -= length;
    const uint8_t *const vendor_end = start + length;

    // Stays negative for an unknown vendor, whose bytes are skipped.
    int vendor = -1;
    if (proc_name != nullptr && std::strcmp(name, proc_name) == 0)
      vendor = OBJ_ATTR_PROC;
    else if (std::strcmp(name, "gnu") == 0)
      vendor = OBJ_ATTR_GNU;
    if (vendor >= 0) {
      pending_list pending;
      const uint8_t *body = start + 4 + name_size;
      const bool go_on = parse_vendor(
          obj, vendor,
          std::span<const uint8_t>(body, static_cast<size_t>(vendor_end - body)),
          end, pending);
      // Merged before go_on is tested, so values read ahead of any damage are kept.
      merge_pending(obj, vendor, pending);
      if (!go_on) return;
    }
    p = vendor_end;
  }
}

KEL_API void _kel_elf_copy_obj_attributes(kel *in_obj, kel *out_obj) {
  if (!is_elf(in_obj) || !is_elf(out_obj)) return;
  for (int vendor = OBJ_ATTR_FIRST; vendor <= OBJ_ATTR_LAST; ++vendor) {
    const kel_elf_obj_attr *in = known(in_obj, vendor);
    kel_elf_obj_attr *out = known(out_obj, vendor);
    // Strings are copied into out_obj, so the output does not depend on the input's memory.
    for (unsigned i = kFirstWrittenTag; i < NUM_KNOWN_OBJ_ATTRIBUTES; ++i) {
      out[i].type = in[i].type;
      out[i].i = in[i].i;
      if (in[i].s != nullptr && *in[i].s != '\0')
        out[i].s = _kel_elf_attr_strdup(out_obj, in[i].s);
    }
    for (const kel_elf_obj_attr_list *n = others(in_obj, vendor); n != nullptr;
         n = n->next) {
      // The setters work out the type again for out_obj and add a node each time, so copying twice
      // would list the high tags twice.
      switch (n->attr.type & (KEL_ELF_ATTR_TYPE_FLAG_INT_VAL |
                              KEL_ELF_ATTR_TYPE_FLAG_STR_VAL)) {
        case KEL_ELF_ATTR_TYPE_FLAG_INT_VAL:
          kel_elf_add_obj_attr_int(out_obj, vendor, n->tag, n->attr.i);
          break;
        case KEL_ELF_ATTR_TYPE_FLAG_STR_VAL:
          kel_elf_add_obj_attr_string(out_obj, vendor, n->tag, n->attr.s);
          break;
        case KEL_ELF_ATTR_TYPE_FLAG_INT_VAL | KEL_ELF_ATTR_TYPE_FLAG_STR_VAL:
          kel_elf_add_obj_attr_int_string(out_obj, vendor, n->tag, n->attr.i,
                                          n->attr.s);
          break;
        default:
          _kel_abort(kSource, 389, "_kel_elf_copy_obj_attributes");
      }
    }
  }
}

// Compares only the compatibility tag of each vendor and changes nothing in the output.
KEL_API bool _kel_elf_merge_object_attributes(kel *in_obj, kel *out_obj) {
  for (int vendor = OBJ_ATTR_FIRST; vendor <= OBJ_ATTR_LAST; ++vendor) {
    const kel_elf_obj_attr &in = known(in_obj, vendor)[Tag_compatibility];
    const kel_elf_obj_attr &out = known(out_obj, vendor)[Tag_compatibility];
    const char *in_s = in.s != nullptr ? in.s : "";
    const char *out_s = out.s != nullptr ? out.s : "";
    // A nonzero number means that the named toolchain must process the object, and only "gnu" is
    // accepted here.
    if (in.i != 0 && std::strcmp(in_s, "gnu") != 0) {
      _kel_report(
          "error: %B: Object has vendor-specific contents that must be "
          "processed by the '%s' toolchain",
          kel_diag_object(in_obj), in_s);
      return false;
    }
    // Strings count only when the numbers are equal and nonzero: 1 with "gnu" fails against 0,
    // while 0 against 0 passes whatever the strings are.
    if (in.i != out.i || (in.i != 0 && std::strcmp(in_s, out_s) != 0)) {
      _kel_report("error: %B: Object tag '%d, %s' is incompatible with tag "
                  "'%d, %s'",
                  kel_diag_object(in_obj), static_cast<int>(in.i), in_s,
                  static_cast<int>(out.i), out_s);
      return false;
    }
  }
  return true;
}

KEL_API bool _kel_elf_merge_unknown_attribute_low(kel *in_obj, kel *out_obj,
                                                  int tag) {
  if (tag < 0 || tag >= NUM_KNOWN_OBJ_ATTRIBUTES) return true;
  const kel_elf_obj_attr &in = known(in_obj, OBJ_ATTR_PROC)[tag];
  kel_elf_obj_attr &out = known(out_obj, OBJ_ATTR_PROC)[tag];
  kel *complain;
  // The output is named first when both objects hold a value; when neither does, there is nothing
  // to ask about.
  if (out.i != 0 || out.s != nullptr)
    complain = out_obj;
  else if (in.i != 0 || in.s != nullptr)
    complain = in_obj;
  else
    return true;
  const bool result = handle_unknown(complain, tag);
  // Done after the hook, which can still see the old output value. 3 against 3 is kept, while 3 in
  // the output against 0 in the input is reset to 0.
  if (!values_match(in, out)) {
    out.i = 0;
    out.s = nullptr;
  }
  return result;
}

KEL_API bool _kel_elf_merge_unknown_attribute_list(kel *in_obj, kel *out_obj) {
  const kel_elf_obj_attr_list *in = others(in_obj, OBJ_ATTR_PROC);
  // Holds the address of a link, so output nodes can be taken out without tracking the previous
  // one. The input list is only read.
  kel_elf_obj_attr_list **out_link = &others(out_obj, OBJ_ATTR_PROC);
  bool result = true;
  while (in != nullptr || *out_link != nullptr) {
    kel_elf_obj_attr_list *out = *out_link;
    kel *complain;
    unsigned tag;
    // Both lists are walked in tag order. With 72 and 80 in the input and 72 and 75 in the output,
    // an equal 72 stays, 75 is removed, and 80 is reported for the input but not added.
    if (out != nullptr && (in == nullptr || in->tag > out->tag)) {
      complain = out_obj;
      tag = out->tag;
      *out_link = out->next;
    } else if (out == nullptr || in->tag < out->tag) {
      complain = in_obj;
      tag = in->tag;
      in = in->next;
    } else {
      // On unequal values only the output node goes; the input node stays for the next round and
      // meets the output node that follows.
      complain = out_obj;
      tag = out->tag;
      if (values_match(in->attr, out->attr)) {
        out_link = &out->next;
        in = in->next;
      } else {
        *out_link = out->next;
      }
    }
    // After the first refusal the hook is not called again, but the walk goes on so that the
    // output list is still pruned to its end.
    if (result) result = handle_unknown(complain, static_cast<int>(tag));
  }
  return result;
}

}  // extern "C"
