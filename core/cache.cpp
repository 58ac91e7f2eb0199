// The open-file cache: every file-backed object's C stream sits in one
// process-wide ring ordered by use.  At most kel_cache_max_open() streams
// are open at once; to open another, the least recently used stream that
// can be reopened by name is closed, with its position saved, and it is
// reopened there the next time its object is used.
//
// An open that still meets EMFILE (the client holds the other
// descriptors) gives back the least recently used reopenable stream and
// is tried once more.
//
// The ring head is the most recently used object; `cache_next` points
// toward older use and `cache_prev` toward newer use, so the head's
// `cache_prev` is the least recently used.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/diag.h"
#include "core/owner.h"
#include "kel/error.h"
#include "kel/io.h"
#include "kel/support.h"

namespace {

// Process-wide state, unlocked: the library is used from one thread.
constinit kel *cache_head = nullptr;
constinit int open_files = 0;
constinit int max_open_files = 0;
constinit uint64_t page_size_mask = 0;

// Lookup flags.
constexpr unsigned kNoOpen = 1;             // a closed file stays closed
constexpr unsigned kNoReseek = 2;           // a reopened file stays at 0
constexpr unsigned kIgnoreReseekError = 4;  // a failed reseek is no failure

// Largest piece read with one fread or pread.
constexpr int64_t kReadChunk = 0x800000;

// A file open for reading does not change while it is open: its status is
// taken once, and a regular file is read with positioned reads through one
// block of bytes held for the file read last, so that the many small
// reads and seeks of a parser cost neither a seek nor a status call each.
// The few files read at once (an object and its debug file, an archive
// and its members' file) each keep their status; the oldest gives way.
constexpr int kKeptFiles = 4;
constexpr uint64_t kBlockSize = 4096;
// Reads of at least this many bytes go straight to the caller's buffer.
constexpr uint64_t kDirectRead = 1024;

struct kept_file {
  kel *file;  // null: a free slot
  struct stat status;
  bool positioned;  // a regular file read with pread
  uint32_t used;    // when it was last used, for giving way
};

struct held_block {
  kel *file;  // whose bytes, or null
  uint64_t start;
  uint64_t length;
  uint8_t bytes[kBlockSize];
};

// The stream position of the file written last, known after its last
// full write or seek through the cache, so that telling where a sequential
// writer stands costs no system call.  Anything else that moves or closes
// the stream forgets it.
struct told_position {
  const kel *file;  // whose stream, or null
  const FILE *stream;
  int64_t at;
};

// The file written last, when it is a regular file written through its own
// stream: its writes are positioned writes, small ones gathered first, and
// a seek only moves the object's position.  (A stream that is moved and
// written in turn would read a block back for each seek.)  A writer that
// fills several parts of the file in turn (a linker putting each input's
// sections in their output sections) has a run gathered for each part: a
// small write joins the run it extends or falls in, else starts a run in
// place of the one used longest ago.  Runs never overlap, so the order in
// which they are written does not matter.  The stream itself holds nothing
// meanwhile; any other use of it (a read, a flush, closing it) writes what
// is gathered and puts the stream where the object stands.
// The first run's block is the record's own; the others come from the
// heap when first needed and go back when the writes end.
constexpr uint64_t kWriteBlock = 65536;
constexpr int kWriteRuns = 32;

struct gathered_run {
  uint64_t start;   // where the gathered bytes go
  uint64_t length;  // how many are gathered; 0: a free run
  uint32_t used;    // when it was last written, for giving way
  uint8_t *bytes;   // kWriteBlock bytes, or null
};

struct direct_output {
  kel *file;  // whose writes, or null
  FILE *stream;
  uint32_t clock;
  gathered_run runs[kWriteRuns];
  // The run written last and where the next run above it started then
  // (UINT64_MAX: none): no other run starts between the two, so bytes
  // that extend the run up to there overlap none.
  gathered_run *last;
  uint64_t ceiling;
  uint8_t first_block[kWriteBlock];
};

constinit kept_file kept[kKeptFiles] = {};
// What gave way from `kept`, one file per slot by its address: a link reads
// hundreds of files in turn, each many times, and should not take the
// status of one again for every turn.
constexpr unsigned kSpareBits = 11;
constexpr unsigned kSpareFiles = 1u << kSpareBits;
constinit kept_file spare[kSpareFiles] = {};
constinit direct_output direct = {};
constinit told_position told = {};
constinit uint32_t kept_clock = 0;
constinit held_block held = {};

kept_file *find_kept(const kel *file) {
  for (kept_file &k : kept)
    if (k.file == file && file != nullptr) {
      k.used = ++kept_clock;
      return &k;
    }
  return nullptr;
}

// The kept status of FILE, whose stream F is open, taken now when it is
// not kept yet.  Null for a file open for writing, whose status changes,
// and when the status cannot be had.
inline kept_file &spare_of(const kel *file) {
  const uint64_t key = reinterpret_cast<uintptr_t>(file) * 0x9e3779b97f4a7c15u;
  return spare[key >> (64 - kSpareBits)];
}

kept_file *keep(kel *file, FILE *f) {
  if (kept_file *k = find_kept(file)) return k;
  if (file->direction != kel_dir_read) return nullptr;
  kept_file *slot = &kept[0];
  for (kept_file &k : kept)
    if (k.file == nullptr || k.used < slot->used) slot = &k;
  if (slot->file != nullptr) spare_of(slot->file) = *slot;
  if (kept_file &s = spare_of(file); s.file == file) {
    *slot = s;
    s.file = nullptr;
    slot->used = ++kept_clock;
    return slot;
  }
  if (fstat(fileno(f), &slot->status) != 0) {
    slot->file = nullptr;
    return nullptr;
  }
  slot->file = file;
  slot->positioned = S_ISREG(slot->status.st_mode);
  slot->used = ++kept_clock;
  return slot;
}

// Forgets what was kept of FILE, whose stream is being closed.
void forget(const kel *file) {
  for (kept_file &k : kept)
    if (k.file == file) k.file = nullptr;
  if (file != nullptr && spare_of(file).file == file) spare_of(file).file = nullptr;
  if (held.file == file) held.file = nullptr;
  if (told.file == file) told.file = nullptr;
}

bool positioned(const kel *file) {
  const kept_file *k = find_kept(file);
  return k != nullptr && k->positioned;
}

// Writes N bytes at POS of the direct output's file; false on failure.
bool write_at(const uint8_t *p, uint64_t n, uint64_t pos) {
  const int fd = fileno(direct.stream);
  while (n != 0) {
    const uint64_t chunk = n < static_cast<uint64_t>(kReadChunk) ? n : kReadChunk;
    const ssize_t put = pwrite(fd, p, chunk, static_cast<off_t>(pos));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = ENOSPC;
      kel_set_error(kel_error_system_call);
      return false;
    }
    p += put;
    pos += static_cast<uint64_t>(put);
    n -= static_cast<uint64_t>(put);
  }
  return true;
}

bool flush_run(gathered_run &r) {
  const uint64_t n = r.length;
  r.length = 0;
  return n == 0 || write_at(r.bytes, n, r.start);
}

bool flush_direct() {
  bool ok = true;
  for (gathered_run &r : direct.runs)
    if (!flush_run(r)) ok = false;
  return ok;
}

// Writes the runs that share a byte with [POS, POS + N), except KEEP.
bool flush_overlapping(uint64_t pos, uint64_t n, const gathered_run *keep) {
  bool ok = true;
  for (gathered_run &r : direct.runs)
    if (&r != keep && r.length != 0 && r.start < pos + n && pos < r.start + r.length &&
        !flush_run(r))
      ok = false;
  return ok;
}

// Ends the positioned writes of FILE, if they are going on: the gathered
// bytes are written and the stream put at the object's position.
bool leave_direct(const kel *file) {
  if (direct.file == nullptr || direct.file != file) return true;
  kel *obj = direct.file;
  direct.file = nullptr;
  bool ok = flush_direct();
  for (gathered_run &r : direct.runs) {
    if (r.bytes != direct.first_block) std::free(r.bytes);
    r.bytes = nullptr;
  }
  if (obj->position > static_cast<uint64_t>(INT64_MAX) ||
      real_fseek(direct.stream, static_cast<kel_file_ptr>(obj->position),
                 SEEK_SET) != 0) {
    if (ok) kel_set_error(kel_error_system_call);
    ok = false;
  }
  return ok;
}

// Writes NBYTES at OBJ's position as the direct output's.
int64_t direct_write(kel *obj, const void *buf, int64_t nbytes) {
  const auto *p = static_cast<const uint8_t *>(buf);
  const uint64_t n = static_cast<uint64_t>(nbytes);
  const uint64_t pos = obj->position;
  if (n == 0) return 0;
  // Bytes that follow those written last, as an output written front to
  // back gives them, join their run at once.
  if (gathered_run *r = direct.last;
      r != nullptr && r->length != 0 && pos == r->start + r->length &&
      n <= kWriteBlock - r->length && pos <= direct.ceiling &&
      n <= direct.ceiling - pos) {
    std::memcpy(r->bytes + r->length, p, n);
    r->length += n;
    r->used = ++direct.clock;
    return nbytes;
  }
  if (n >= kWriteBlock || pos > UINT64_MAX - n) {
    if (!flush_overlapping(pos, n, nullptr)) return -1;
    return write_at(p, n, pos) ? nbytes : -1;
  }
  // The run the bytes extend or fall in, when they fit its block.
  gathered_run *into = nullptr;
  for (gathered_run &r : direct.runs)
    if (r.length != 0 && pos >= r.start && pos <= r.start + r.length &&
        pos - r.start + n <= kWriteBlock) {
      into = &r;
      break;
    }
  if (!flush_overlapping(pos, n, into)) return -1;
  if (into == nullptr) {
    // A free run with its block, else a free one whose block can be had,
    // else the one used longest ago.
    gathered_run *oldest = &direct.runs[0];
    for (gathered_run &r : direct.runs) {
      if (r.length == 0 && r.bytes != nullptr) {
        into = &r;
        break;
      }
      if (r.bytes != nullptr && r.used < oldest->used) oldest = &r;
    }
    if (into == nullptr) {
      for (gathered_run &r : direct.runs)
        if (r.bytes == nullptr) {
          if (&r == &direct.runs[0])
            r.bytes = direct.first_block;
          else
            r.bytes = static_cast<uint8_t *>(std::malloc(kWriteBlock));
          if (r.bytes != nullptr) into = &r;
          break;
        }
    }
    if (into == nullptr) into = oldest;
    if (!flush_run(*into)) return -1;
    into->start = pos;
  }
  const uint64_t at = pos - into->start;
  std::memcpy(into->bytes + at, p, n);
  if (at + n > into->length) into->length = at + n;
  into->used = ++direct.clock;
  direct.last = into;
  direct.ceiling = UINT64_MAX;
  for (const gathered_run &r : direct.runs)
    if (r.length != 0 && r.start > into->start && r.start < direct.ceiling)
      direct.ceiling = r.start;
  return nbytes;
}

void insert(kel *obj) {
  if (cache_head == nullptr) {
    obj->cache_next = obj;
    obj->cache_prev = obj;
  } else {
    obj->cache_next = cache_head;
    obj->cache_prev = cache_head->cache_prev;
    obj->cache_prev->cache_next = obj;
    cache_head->cache_prev = obj;
  }
  cache_head = obj;
}

void snip(kel *obj) {
  obj->cache_prev->cache_next = obj->cache_next;
  obj->cache_next->cache_prev = obj->cache_prev;
  if (cache_head == obj)
    cache_head = obj->cache_next != obj ? obj->cache_next : nullptr;
  obj->cache_next = nullptr;
  obj->cache_prev = nullptr;
}

// Closes OBJ's stream and takes it out of the ring.  Its stream position
// is kept in `position`, so that a reopen continues where it stood.
bool cache_delete(kel *obj) {
  FILE *f = static_cast<FILE *>(obj->stream);
  // A file open for reading keeps its position in the object (its stream
  // may never have moved, being read with positioned reads): that is the
  // one to reopen at.
  bool ok = leave_direct(obj);
  if (obj->direction != kel_dir_read) {
    const kel_file_ptr at = real_ftell(f);
    if (at >= 0) obj->position = static_cast<uint64_t>(at);
  }
  forget(obj);
  if (fclose(f) != 0) {
    kel_set_error(kel_error_system_call);
    ok = false;
  }
  snip(obj);
  obj->stream = nullptr;
  --open_files;
  return ok;
}

// Makes room for one more stream: closes the least recently used object
// that can be reopened by name.  Having none is no failure.
bool close_one() {
  if (cache_head == nullptr) return true;
  kel *victim = nullptr;
  for (kel *k = cache_head->cache_prev;; k = k->cache_prev) {
    if (k->cacheable) {
      victim = k;
      break;
    }
    if (k == cache_head) break;
  }
  return victim == nullptr || cache_delete(victim);
}

// After an open failed for want of descriptors (the client holds the
// rest): gives one back by closing the least recently used stream that
// can be reopened.  True when one was closed, so that a retry may work.
bool give_back_one() {
  if (errno != EMFILE && errno != ENFILE) return false;
  const int saved = errno;
  const int before = open_files;
  const bool closed = close_one() && open_files < before;
  errno = saved;
  return closed;
}

bool room_for_one() {
  return open_files < kel_cache_max_open() || close_one();
}

// The stream of the file that holds OBJ's bytes, reopened when the cache
// had closed it.
FILE *lookup(kel *obj, unsigned flags) {
  kel *file = kel_find_stream_owner(obj).file;
  if (file == cache_head && file != nullptr)
    return static_cast<FILE *>(file->stream);
  if ((obj->flags & KEL_FLAG_IN_MEMORY) != 0 ||
      (file->flags & KEL_FLAG_IN_MEMORY) != 0)
    _kel_abort(__FILE_NAME__, __LINE__, __func__);
  if (file->stream != nullptr) {
    snip(file);
    insert(file);
    return static_cast<FILE *>(file->stream);
  }
  if ((flags & kNoOpen) != 0) return nullptr;

  FILE *f = kel_open_file(file);
  if (f != nullptr) {
    if ((flags & kNoReseek) != 0) return f;
    if (real_fseek(f, static_cast<kel_file_ptr>(file->position), SEEK_SET) ==
        0)
      return f;
    if ((flags & kIgnoreReseekError) != 0) return f;
    kel_set_error(kel_error_system_call);
  }
  _kel_report("reopening %B: %s\n", kel_diag_object(obj),
              kel_errmsg(kel_get_error()));
  return nullptr;
}

// A member shares its owner's stream with the archive and the other
// members: put the stream at the member's own byte AT first.
bool place(FILE *f, kel *obj, uint64_t at) {
  const kel_stream_owner owner = kel_find_stream_owner(obj);
  if (owner.file == obj) return true;
  int64_t where;
  if (!kel_translate_position(owner.origin, at, &where)) {
    kel_set_error(kel_error_file_truncated);
    return false;
  }
  if (real_ftell(f) == where) return true;
  if (real_fseek(f, where, SEEK_SET) != 0) {
    kel_set_error(kel_error_system_call);
    return false;
  }
  return true;
}

// Reads NBYTES at OBJ's position from the regular file FILE (descriptor
// FD) with positioned reads, through the held block for small reads.
int64_t positioned_read(kel *obj, kel *file, int fd, void *buf, int64_t nbytes) {
  int64_t at;
  if (!kel_translate_position(kel_find_stream_owner(obj).origin, obj->position,
                              &at)) {
    kel_set_error(kel_error_file_truncated);
    return 0;
  }
  auto *out = static_cast<uint8_t *>(buf);
  int64_t total = 0;
  while (total < nbytes) {
    const uint64_t pos = static_cast<uint64_t>(at) + static_cast<uint64_t>(total);
    const uint64_t want = static_cast<uint64_t>(nbytes - total);
    if (held.file == file && pos >= held.start && pos < held.start + held.length) {
      const uint64_t avail = held.start + held.length - pos;
      const uint64_t n = want < avail ? want : avail;
      std::memcpy(out + total, held.bytes + (pos - held.start), n);
      total += static_cast<int64_t>(n);
      continue;
    }
    ssize_t got;
    if (want >= kDirectRead) {
      const uint64_t n = want < static_cast<uint64_t>(kReadChunk) ? want : kReadChunk;
      got = pread(fd, out + total, n, static_cast<off_t>(pos));
      if (got > 0) {
        total += got;
        continue;
      }
    } else {
      // A block that starts a little before POS also serves a parser that
      // steps back to a header it read a moment ago.
      const uint64_t start = pos >= 512 ? (pos - 512) & ~uint64_t{511} : 0;
      held.file = nullptr;
      got = pread(fd, held.bytes, kBlockSize, static_cast<off_t>(start));
      if (got > 0 && start + static_cast<uint64_t>(got) > pos) {
        held.file = file;
        held.start = start;
        held.length = static_cast<uint64_t>(got);
        continue;
      }
      if (got > 0) got = 0;  // the block ends before POS: the end of file
    }
    if (got < 0 && errno == EINTR) continue;
    kel_set_error(got < 0 ? kel_error_system_call : kel_error_file_truncated);
    break;
  }
  return total;
}

int64_t cache_bread(kel *obj, void *buf, int64_t nbytes) {
  kel *file = kel_find_stream_owner(obj).file;
  if (!leave_direct(file)) return 0;
  FILE *f = lookup(obj, 0);
  if (f == nullptr) return 0;
  if (kept_file *k = keep(file, f); k != nullptr && k->positioned)
    return positioned_read(obj, file, fileno(f), buf, nbytes);
  told.file = nullptr;
  int64_t total = 0;
  while (total < nbytes) {
    const int64_t chunk =
        nbytes - total < kReadChunk ? nbytes - total : kReadChunk;
    FILE *f = lookup(obj, 0);
    if (f == nullptr) break;
    if (!place(f, obj, obj->position + static_cast<uint64_t>(total))) break;
    const size_t got =
        fread(static_cast<char *>(buf) + total, 1, static_cast<size_t>(chunk), f);
    total += static_cast<int64_t>(got);
    if (static_cast<int64_t>(got) < chunk) {
      kel_set_error(ferror(f) ? kel_error_system_call
                              : kel_error_file_truncated);
      break;
    }
  }
  return total;
}

int64_t cache_bwrite(kel *obj, const void *buf, int64_t nbytes) {
  if (direct.file == obj) return direct_write(obj, buf, nbytes);
  if (direct.file != nullptr && !leave_direct(direct.file)) return -1;
  FILE *f = lookup(obj, 0);
  told.file = nullptr;
  if (f == nullptr) return 0;
  // A regular file written through its own stream goes over to positioned
  // writes.
  if ((obj->direction == kel_dir_write || obj->direction == kel_dir_both) &&
      kel_find_stream_owner(obj).file == obj) {
    struct stat sb;
    if (fflush(f) != 0) {
      kel_set_error(kel_error_system_call);
      return -1;
    }
    if (fstat(fileno(f), &sb) == 0 && S_ISREG(sb.st_mode)) {
      direct.file = obj;
      direct.stream = f;
      for (gathered_run &r : direct.runs) r.length = 0;
      direct.last = nullptr;
      return direct_write(obj, buf, nbytes);
    }
  }
  if (!place(f, obj, obj->position)) return 0;
  const size_t put = fwrite(buf, 1, static_cast<size_t>(nbytes), f);
  if (static_cast<int64_t>(put) < nbytes && ferror(f)) {
    kel_set_error(kel_error_system_call);
    return -1;
  }
  if (static_cast<int64_t>(put) == nbytes && kel_find_stream_owner(obj).file == obj &&
      obj->position <= static_cast<uint64_t>(INT64_MAX - nbytes))
    told = {obj, f, static_cast<int64_t>(obj->position) + nbytes};
  return static_cast<int64_t>(put);
}

int64_t cache_btell(kel *obj) {
  if (direct.file == obj) return static_cast<int64_t>(obj->position);
  const kel_stream_owner owner = kel_find_stream_owner(obj);
  // A member's own position is the authority (see owner.h); so is that of
  // a file the cache has closed and of a file open for reading, which may
  // be read with positioned reads.
  FILE *f = owner.file == obj && obj->direction != kel_dir_read
                ? lookup(obj, kNoOpen)
                : nullptr;
  if (f == nullptr) {
    int64_t at;
    return kel_translate_position(owner.origin, obj->position, &at) ? at : -1;
  }
  if (told.file == obj && told.stream == f) return told.at;
  return real_ftell(f);
}

int cache_bseek(kel *obj, int64_t offset, int whence) {
  if (direct.file == obj) {
    if (whence == SEEK_SET) {
      if (offset >= 0) return 0;
      errno = EINVAL;
      return -1;
    }
    if (!leave_direct(obj)) return -1;
  }
  // A file read with positioned reads has no stream position to move: the
  // object's position, which kel_seek sets, is where the next read starts.
  if (whence == SEEK_SET && positioned(kel_find_stream_owner(obj).file)) {
    if (offset >= 0) return 0;
    errno = EINVAL;
    return -1;
  }
  FILE *f = lookup(obj, whence == SEEK_SET ? kNoReseek : 0);
  if (f == nullptr) return -1;
  // A plain file open for reading whose status gave way to others takes it
  // again here: moving its stream would cost a seek and a read of the
  // stream's buffer that the positioned reads after it never use.  (The
  // stream of an archive is still put at its member.)
  if (whence == SEEK_SET && kel_find_stream_owner(obj).file == obj) {
    const kept_file *k = keep(obj, f);
    if (k != nullptr && k->positioned) {
      if (offset >= 0) return 0;
      errno = EINVAL;
      return -1;
    }
  }
  told.file = nullptr;
  const int r = real_fseek(f, offset, whence);
  if (r == 0 && whence == SEEK_SET && kel_find_stream_owner(obj).file == obj &&
      obj->direction != kel_dir_read)
    told = {obj, f, offset};
  return r;
}

int cache_bclose(kel *obj) { return kel_cache_close(obj) ? 0 : -1; }

int cache_bflush(kel *obj) {
  if (!leave_direct(kel_find_stream_owner(obj).file)) return -1;
  FILE *f = lookup(obj, kNoOpen);
  if (f == nullptr) return 0;
  int r = fflush(f);
  // An earlier write may have failed with nothing left in the buffer to
  // fail again: the stream's error mark still tells.
  if (r == 0 && ferror(f)) {
    errno = EIO;
    r = -1;
  }
  if (r != 0) kel_set_error(kel_error_system_call);
  return r;
}

int cache_bstat(kel *obj, struct stat *sb) {
  kel *file = kel_find_stream_owner(obj).file;
  if (!leave_direct(file)) return -1;
  if (const kept_file *k = find_kept(file)) {
    *sb = k->status;
    return 0;
  }
  FILE *f = lookup(obj, kIgnoreReseekError);
  if (f == nullptr) return -1;
  if (const kept_file *k = keep(file, f)) {
    *sb = k->status;
    return 0;
  }
  const int r = fstat(fileno(f), sb);
  if (r < 0) kel_set_error(kel_error_system_call);
  return r;
}

void *cache_bmmap(kel *obj, void *addr, uint64_t len, int prot, int flags,
                  int64_t offset, void **map_addr, uint64_t *map_len) {
  void *const failed = reinterpret_cast<void *>(-1);
  if ((obj->flags & KEL_FLAG_IN_MEMORY) != 0)
    _kel_abort(__FILE_NAME__, __LINE__, __func__);
  if (!leave_direct(kel_find_stream_owner(obj).file)) return failed;
  FILE *f = lookup(obj, kIgnoreReseekError);
  if (f == nullptr) return failed;
  if (offset < 0 || len == 0) {
    kel_set_error(kel_error_bad_value);
    return failed;
  }
  // The mapping covers no byte outside the member ...
  uint64_t member_size;
  if (kel_member_data_size(obj, &member_size)) {
    if (static_cast<uint64_t>(offset) >= member_size) {
      kel_set_error(kel_error_file_truncated);
      return failed;
    }
    if (len > member_size - static_cast<uint64_t>(offset))
      len = member_size - static_cast<uint64_t>(offset);
  }
  const kel_stream_owner owner = kel_find_stream_owner(obj);
  int64_t at;
  if (!kel_translate_position(owner.origin, static_cast<uint64_t>(offset),
                              &at)) {
    kel_set_error(kel_error_file_truncated);
    return failed;
  }
  // ... and no page past the end of a regular file, whose use would fault.
  struct stat sb;
  const int fd = fileno(f);
  if (cache_bstat(obj, &sb) == 0 && S_ISREG(sb.st_mode)) {
    const uint64_t file_size = static_cast<uint64_t>(sb.st_size);
    if (static_cast<uint64_t>(at) >= file_size) {
      kel_set_error(kel_error_file_truncated);
      return failed;
    }
    if (len > file_size - static_cast<uint64_t>(at))
      len = file_size - static_cast<uint64_t>(at);
  }
  if (page_size_mask == 0)
    page_size_mask = static_cast<uint64_t>(getpagesize()) - 1;
  const uint64_t start = static_cast<uint64_t>(at) & ~page_size_mask;
  const uint64_t lead = static_cast<uint64_t>(at) - start;
  uint64_t span;
  if (__builtin_add_overflow(len, lead + page_size_mask, &span)) {
    kel_set_error(kel_error_bad_value);
    return failed;
  }
  span &= ~page_size_mask;
  void *base = mmap(addr, span, prot, flags, fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    kel_set_error(kel_error_system_call);
    return failed;
  }
  *map_addr = base;
  *map_len = span;
  return static_cast<char *>(base) + lead;
}

}  // namespace

FILE *kel_cache_fopen(const char *filename, const char *modes) {
  FILE *f = real_fopen(filename, modes);
  if (f == nullptr && give_back_one()) f = real_fopen(filename, modes);
  return f;
}

constinit const kel_iovec _kel_cache_iovec = {
    cache_bread,  cache_bwrite, cache_btell, cache_bseek,
    cache_bclose, cache_bflush, cache_bstat, cache_bmmap,
};

extern "C" {

KEL_API int kel_cache_max_open(void) {
  if (max_open_files <= 0) {
    struct rlimit rlim;
    long n;
    if (getrlimit(RLIMIT_NOFILE, &rlim) == 0 && rlim.rlim_cur != RLIM_INFINITY)
      n = rlim.rlim_cur > static_cast<rlim_t>(LONG_MAX)
              ? LONG_MAX
              : static_cast<long>(rlim.rlim_cur);
    else
      n = sysconf(_SC_OPEN_MAX);
    long limit = n / 8;
    if (limit < 10) limit = 10;
    if (limit > INT_MAX) limit = INT_MAX;
    max_open_files = static_cast<int>(limit);
  }
  return max_open_files;
}

KEL_API bool kel_cache_init(kel *obj) {
  if (obj->stream == nullptr) {
    kel_assert(__FILE_NAME__, __LINE__);
    return false;
  }
  if (open_files >= kel_cache_max_open() && !close_one()) return false;
  obj->iovec = &_kel_cache_iovec;
  insert(obj);
  ++open_files;
  return true;
}

KEL_API bool kel_cache_close(kel *obj) {
  if (obj->iovec != &_kel_cache_iovec || obj->stream == nullptr) return true;
  return cache_delete(obj);
}

KEL_API bool kel_cache_close_all(void) {
  bool ok = true;
  while (cache_head != nullptr) ok = cache_delete(cache_head) && ok;
  return ok;
}

KEL_API FILE *kel_open_file(kel *obj) {
  obj->cacheable = 1;
  if (obj->filename == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  if (!room_for_one()) return nullptr;
  FILE *f;
  switch (obj->direction) {
    case kel_dir_read:
    case kel_dir_none:
    default:
      f = kel_cache_fopen(obj->filename, "r");
      break;
    case kel_dir_write:
    case kel_dir_both:
      if (obj->created_before) {
        // The file was written before: reopen it without truncating.  A
        // file that has vanished is an error, not a new empty file.
        f = kel_cache_fopen(obj->filename, "r+");
      } else {
        // A new output replaces a non-empty ordinary file instead of
        // writing through links to it; an empty one is reused in place.
        struct stat sb;
        if (stat(obj->filename, &sb) == 0 && sb.st_size != 0)
          unlink_if_ordinary(obj->filename);
        f = kel_cache_fopen(obj->filename, "w+");
        if (f != nullptr) obj->created_before = 1;
      }
      break;
  }
  if (f == nullptr) {
    kel_set_error(kel_error_system_call);
    return nullptr;
  }
  obj->stream = f;
  if (!kel_cache_init(obj)) {
    fclose(f);
    obj->stream = nullptr;
    return nullptr;
  }
  return f;
}

}  // extern "C"
