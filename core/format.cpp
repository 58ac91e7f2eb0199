// Format recognition: trying the named target, then every listed target,
// ranking the successes, and handing back one target or the candidates;
// the output-side kel_set_format.
#include <cstdlib>
#include <cstring>

#include "kel.h"

namespace {

bool is_readable(const kel *obj) {
  return obj->direction == kel_dir_read || obj->direction == kel_dir_both;
}

// What an attempt leaves in the object, kept from the last success while
// later attempts run.  Everything allocated in the object's pool after the
// marker belongs to those later attempts.
struct saved_state {
  void *marker = nullptr;
  void *format_data = nullptr;
  const kel_arch_info *architecture = nullptr;
  uint32_t flags = 0;
  kel_section *first_section = nullptr;
  kel_section *last_section = nullptr;
  uint32_t section_count = 0;
  kel_hash_table section_table{};

  bool active() const { return marker != nullptr; }
};

// The section table every object starts with has 13 buckets.
constexpr uint32_t fresh_section_buckets = 13;

// Forget what an attempt left: derived file flags, format data,
// architecture and sections.
void reset_object(kel *obj) {
  obj->flags &= KEL_FLAGS_KEPT_BY_RECOGNITION;
  obj->format_data = nullptr;
  obj->architecture = &kel_default_arch_struct;
  kel_section_list_clear(obj);
}

bool save_state(kel *obj, saved_state &s) {
  void *marker = kel_alloc(obj, 1);
  if (marker == nullptr) return false;
  saved_state next;
  next.marker = marker;
  next.format_data = obj->format_data;
  next.architecture = obj->architecture;
  next.flags = obj->flags;
  next.first_section = obj->first_section;
  next.last_section = obj->last_section;
  next.section_count = obj->section_count;
  next.section_table = obj->section_table;
  if (!kel_hash_table_init_n(&obj->section_table,
                             obj->section_table.newfunc,
                             sizeof(kel_section_hash_entry),
                             fresh_section_buckets)) {
    // Keep the success's table in the object and drop the marker.
    obj->section_table = next.section_table;
    kel_release(obj, marker);
    return false;
  }
  s = next;
  return true;
}

// A superseded success: its table goes; its pool records stay until the
// object is closed.
void finish_state(saved_state &s) {
  kel_hash_table_free(&s.section_table);
  s = saved_state{};
}

void restore_state(kel *obj, saved_state &s) {
  kel_hash_table_free(&obj->section_table);
  obj->format_data = s.format_data;
  obj->architecture = s.architecture;
  obj->flags = s.flags;
  obj->first_section = s.first_section;
  obj->last_section = s.last_section;
  obj->section_count = s.section_count;
  obj->section_table = s.section_table;
  kel_release(obj, s.marker);
  s = saved_state{};
}

// The state of one recognition; the candidate vector and a saved success
// are given back on every way out.
class recognition {
 public:
  recognition(kel *obj, kel_format format, char ***matching)
      : obj_(obj), format_(format), matching_(matching),
        list_(kel_target_vector) {}

  bool run();

 private:
  bool give_up(bool not_recognised);
  bool accept();
  const kel_target *recognise() {
    return obj_->target->check_format[format_](obj_);
  }

  kel *obj_;
  kel_format format_;
  char ***matching_;
  const kel_target *const *list_;
  size_t entries_ = 0;
  const kel_target **candidates_ = nullptr;
  const kel_target *save_targ_ = nullptr;
  saved_state saved_;
};

bool recognition::give_up(bool not_recognised) {
  if (not_recognised) kel_set_error(kel_error_file_not_recognized);
  obj_->target = save_targ_;
  obj_->format = kel_format_unknown;
  std::free(candidates_);
  candidates_ = nullptr;
  if (saved_.active()) restore_state(obj_, saved_);
  // Leave nothing of any attempt behind, so that the object's own target
  // never meets another format's data.
  reset_object(obj_);
  return false;
}

bool recognition::accept() {
  // An object open for update was laid out when it was written.
  if (obj_->direction == kel_dir_both) obj_->output_started = 1;
  std::free(candidates_);
  candidates_ = nullptr;
  return true;
}

bool recognition::run() {
  if (matching_ != nullptr) *matching_ = nullptr;
  if (!is_readable(obj_) || obj_->format >= kel_format_end ||
      format_ >= kel_format_end) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  if (obj_->format != kel_format_unknown) return obj_->format == format_;

  // The candidate vector holds full matches from 0 and partial matches
  // from ENTRIES; it is sized from the list actually walked.
  while (list_[entries_] != nullptr) ++entries_;
  ++entries_;
  if (matching_ != nullptr || *kel_associated_vector != nullptr) {
    candidates_ = static_cast<const kel_target **>(
        kel_malloc2(2 * entries_, sizeof(const kel_target *)));
    if (candidates_ == nullptr) return false;
  }

  obj_->format = format_;
  save_targ_ = obj_->target;
  bool named = !obj_->target_by_default;

  if (named) {
    if (kel_seek(obj_, 0, SEEK_SET) != 0) return give_up(false);
    if (recognise() != nullptr) return accept();
    // A target that cannot hold archives, named by the caller, must not
    // let another target claim the file as an archive.
    if (format_ == kel_format_archive && save_targ_ == &binary_vec)
      return give_up(true);
  }

  const kel_target *right_targ = nullptr;
  const kel_target *ar_right_targ = nullptr;
  const kel_target *match_targ = nullptr;
  int best_match = 256;
  size_t best_count = 0;
  size_t match_count = 0;
  size_t ar_match_index = entries_;

  for (const kel_target *const *target = list_; *target != nullptr;
       ++target) {
    if (*target == &binary_vec || (named && *target == save_targ_) ||
        (*target)->recognition_priority > best_match)
      continue;

    reset_object(obj_);
    obj_->target = *target;
    if (kel_seek(obj_, 0, SEEK_SET) != 0) return give_up(false);
    kel_set_error(kel_error_wrong_format);

    const kel_target *temp = recognise();
    if (temp == nullptr) {
      if (kel_get_error() != kel_error_wrong_format) return give_up(false);
      continue;
    }

    int match_priority = temp->recognition_priority;
    // A file a plugin can handle ranks last: objects with an underlying
    // format are claimed by the plugin separately.
    if (*target == &plugin_vec) match_priority = plugin_vec.recognition_priority;

    match_targ = temp;
    if (saved_.active()) finish_state(saved_);

    bool full = obj_->format != kel_format_archive ||
                (obj_->has_symbol_map &&
                 kel_get_error() != kel_error_wrong_object_format);
    if (full) {
      right_targ = temp;
      // The default target is accepted as soon as it matches.
      if (temp == kel_default_vector[0]) return accept();
      if (candidates_ != nullptr) candidates_[match_count] = temp;
      ++match_count;
      if (match_priority < best_match) {
        best_match = match_priority;
        best_count = 0;
      }
      ++best_count;
    } else {
      // An archive without an index, or whose first member is of another
      // target: a match only when nothing better turns up.
      if (ar_right_targ != kel_default_vector[0]) ar_right_targ = *target;
      if (candidates_ != nullptr) candidates_[ar_match_index] = *target;
      ++ar_match_index;
    }

    if (!save_state(obj_, saved_)) return give_up(false);
  }

  if (best_count == 1) match_count = 1;

  if (match_count == 0) {
    right_targ = ar_right_targ;
    if (right_targ != nullptr && right_targ == kel_default_vector[0]) {
      match_count = 1;
    } else {
      match_count = ar_match_index - entries_;
      if (candidates_ != nullptr && match_count > 1)
        std::memmove(candidates_, candidates_ + entries_,
                     match_count * sizeof(candidates_[0]));
    }
  }

  if (match_count > 1) {
    for (const kel_target *const *assoc = kel_associated_vector;
         *assoc != nullptr; ++assoc) {
      bool found = false;
      for (size_t i = match_count; i-- > 0;)
        if (candidates_[i] == *assoc &&
            (*assoc)->recognition_priority <= best_match) {
          found = true;
          break;
        }
      if (found) {
        right_targ = *assoc;
        match_count = 1;
        break;
      }
    }
  }

  if (candidates_ != nullptr && match_count > 1 && best_count != match_count) {
    size_t i = 0;
    while (i + 1 < match_count &&
           candidates_[i]->recognition_priority > best_match)
      ++i;
    right_targ = candidates_[i];
    match_count = 1;
  }

  if (match_count == 0) return give_up(true);

  if (saved_.active()) restore_state(obj_, saved_);

  if (match_count == 1) {
    obj_->target = right_targ;
    if (match_targ != right_targ) {
      // The state in the object is another target's: recognise again.
      reset_object(obj_);
      if (kel_seek(obj_, 0, SEEK_SET) != 0) return give_up(false);
      if (recognise() == nullptr) kel_assert("format.cpp", __LINE__);
    }
    return accept();
  }

  // Ambiguous: as for a failure, nothing of the attempts stays.
  reset_object(obj_);
  obj_->target = save_targ_;
  obj_->format = kel_format_unknown;
  kel_set_error(kel_error_file_ambiguous);
  if (matching_ != nullptr) {
    // The candidate vector becomes the caller's list of names.
    auto **names = reinterpret_cast<const char **>(candidates_);
    for (size_t i = 0; i < match_count; ++i) names[i] = candidates_[i]->name;
    names[match_count] = nullptr;
    *matching_ = const_cast<char **>(names);
  } else {
    std::free(candidates_);
  }
  candidates_ = nullptr;
  return false;
}

}  // namespace

extern "C" {

KEL_API bool kel_check_format_matches(kel *obj, kel_format format,
                                      char ***matching) {
  return recognition(obj, format, matching).run();
}

KEL_API bool kel_check_format(kel *obj, kel_format format) {
  return kel_check_format_matches(obj, format, nullptr);
}

KEL_API bool kel_set_format(kel *obj, kel_format format) {
  if (is_readable(obj) || obj->format >= kel_format_end ||
      format >= kel_format_end) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  if (obj->format != kel_format_unknown) return obj->format == format;
  obj->format = format;
  if (!obj->target->set_format[format](obj)) {
    obj->format = kel_format_unknown;
    return false;
  }
  return true;
}

KEL_API const char *kel_format_string(kel_format format) {
  switch (format) {
    case kel_format_unknown: return "unknown";
    case kel_format_object: return "object";
    case kel_format_archive: return "archive";
    case kel_format_core: return "core";
    default: return "invalid";
  }
}

}  // extern "C"
