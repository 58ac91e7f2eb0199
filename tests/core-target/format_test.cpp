// Format recognition over injected lists of test targets: the named target,
// the default shortcut, priorities, partial archive matches, associated
// vectors, the candidate list, raw binary, errors and the state reset and
// restored around every attempt; kel_set_format and kel_format_string.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

// Drives format recognition with fake targets whose shared recogniser does what its act says:
// refuse, match fully, match partly or fail with a hard error. Each test adds fakes in scan order,
// and check() puts that list in the global target vector for one call. The outcome is read from
// the call counts in the fakes and from the marks the recogniser leaves on the object, which must
// be the winner's alone. The global vectors are saved before each test and restored after it. The
// kel_set_format tests at the end use bare objects and no list.
enum class act { reject, full, partial_no_map, partial_other_member, fail };

// A test target: the vector first, then what its recogniser does.
struct fake {
  kel_target target;
  act action = act::reject;
  int calls = 0;
  // Both of these start true and can only turn false, so a fake that was never called passes the
  // check on them.
  bool saw_reset = true;
  bool saw_kept_flags = true;
};
// The recogniser receives just the object and casts its target pointer back to the enclosing fake,
// which works only while the target sits at offset 0.
static_assert(offsetof(fake, target) == 0);

// Flags the opener of a file sets; they must survive each attempt, whereas flags derived from the
// contents are cleared.
constexpr uint32_t caller_flags = KEL_FLAG_COMPRESS | KEL_FLAG_IN_MEMORY;

const kel_target *fake_recogniser(kel *obj) {
  // Recognition points obj->target at the candidate before calling it, which is how one function
  // can serve all the fakes.
  auto *f = reinterpret_cast<fake *>(const_cast<kel_target *>(obj->target));
  ++f->calls;
  // Every attempt starts from a clean object: no derived flags, no format
  // data, the unknown architecture and no sections.
  if ((obj->flags & ~KEL_FLAGS_KEPT_BY_RECOGNITION) != 0 ||
      obj->format_data != nullptr ||
      obj->architecture != &kel_default_arch_struct ||
      obj->section_count != 0 || obj->first_section != nullptr ||
      kel_get_section_by_name(obj, "left-over") != nullptr)
    f->saw_reset = false;
  if ((obj->flags & caller_flags) != caller_flags) f->saw_kept_flags = false;

  // Whatever the outcome, leave traces behind.
  kel_make_section(obj, "left-over");
  obj->flags |= KEL_FLAG_SYMBOLS | KEL_FLAG_RELOCS;
  // The address of the name serves as the format data, so a test can tell by pointer whose state
  // the object holds.
  obj->format_data = const_cast<char *>(f->target.name);
  obj->architecture = &kel_i386_arch;

  switch (f->action) {
    case act::reject:
      // Sets no error of its own, unlike the fail case, whose error has to end the scan.
      return nullptr;
    case act::fail:
      kel_set_error(kel_error_no_memory);
      return nullptr;
    case act::full:
      obj->has_symbol_map = 1;
      break;
    case act::partial_no_map:
      // A match without a symbol map counts as partial for an archive.
      obj->has_symbol_map = 0;
      break;
    case act::partial_other_member:
      obj->has_symbol_map = 1;
      // A target returned together with this error is a partial match too: the archive is readable
      // but its member belongs to another target.
      kel_set_error(kel_error_wrong_object_format);
      break;
  }
  // A successful attempt renames its section after its target, so a section still called
  // "left-over" betrays a refused one.
  kel_rename_section(obj, obj->first_section, f->target.name);
  return &f->target;
}

bool write_nothing(kel *) { return true; }

// Holds one open object and the fakes for it. The fakes live until the fixture is destroyed, after
// TearDown has closed the object whose target may point into them.
class Recognition : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the open, because TearDown restores these even when an assertion below ends
    // SetUp early.
    saved_list_ = kel_target_vector;
    saved_default_ = kel_default_vector[0];
    saved_assoc_ = kel_associated_vector;
    obj_ = kel_openr(file_.path(), nullptr);
    ASSERT_NE(obj_, nullptr);
    ASSERT_EQ(obj_->target_by_default, 1u);
    // DYNAMIC is added as a stale derived flag: no recogniser may see it, and it must be gone from
    // the result.
    obj_->flags = caller_flags | KEL_FLAG_DYNAMIC;
  }
  void TearDown() override {
    kel_target_vector = saved_list_;
    kel_default_vector[0] = saved_default_;
    kel_associated_vector = saved_assoc_;
    if (obj_ != nullptr) EXPECT_TRUE(kel_close(obj_));
  }

  // Adds a fake at the end of the scan order; a lower priority number is better. The name is
  // stored as a pointer, so the caller's string must outlive the fake.
  fake *add(const char *name, act action, uint8_t priority) {
    auto f = std::make_unique<fake>();
    f->target = kel_target_defaults();
    f->target.name = name;
    f->target.recognition_priority = priority;
    for (int i = kel_format_object; i < kel_format_end; ++i) {
      f->target.check_format[i] = fake_recogniser;
      f->target.write_contents[i] = write_nothing;
    }
    f->action = action;
    // Each fake has its own allocation, so pointers handed out earlier stay valid when the vector
    // grows.
    fakes_.push_back(std::move(f));
    list_.push_back(&fakes_.back()->target);
    return fakes_.back().get();
  }
  void add_existing(const kel_target *t) { list_.push_back(t); }

  bool check(kel_format format, char ***matching = nullptr) {
    // Each call appends a terminator. A test that checks again pops it first, since a target added
    // behind it would not be seen.
    list_.push_back(nullptr);
    // Taken after the push, which may have moved the array.
    kel_target_vector = list_.data();
    kel_set_error(kel_error_none);
    bool ok = kel_check_format_matches(obj_, format, matching);
    kel_target_vector = saved_list_;
    return ok;
  }

  // The object holds exactly the state the winner's recogniser left.
  void expect_state_of(const fake *winner) {
    EXPECT_EQ(obj_->target, &winner->target);
    EXPECT_EQ(obj_->format_data, winner->target.name);
    EXPECT_EQ(obj_->architecture, &kel_i386_arch);
    // An exact comparison: the caller's flags plus the two the recogniser set, with the DYNAMIC
    // flag from SetUp gone.
    EXPECT_EQ(obj_->flags,
              caller_flags | KEL_FLAG_SYMBOLS | KEL_FLAG_RELOCS);
    ASSERT_EQ(obj_->section_count, 1u);
    ASSERT_NE(obj_->first_section, nullptr);
    EXPECT_STREQ(obj_->first_section->name, winner->target.name);
    // Looks up by name as well as through the list, because the name table and the section chain
    // must both be the winner's.
    EXPECT_EQ(kel_get_section_by_name(obj_, winner->target.name),
              obj_->first_section);
    EXPECT_EQ(kel_get_section_by_name(obj_, "left-over"), nullptr);
  }

  // Reads the error first, then checks that the format is still unset and the target is back to
  // the default the file was opened with.
  void expect_failure(kel_error error) {
    EXPECT_EQ(kel_get_error(), error);
    EXPECT_EQ(obj_->format, kel_format_unknown);
    EXPECT_EQ(obj_->target, &x86_64_elf64_vec);
  }

  void expect_all_saw_resets() {
    for (const auto &f : fakes_) {
      SCOPED_TRACE(f->target.name);
      EXPECT_TRUE(f->saw_reset);
      EXPECT_TRUE(f->saw_kept_flags);
    }
  }

  temp_file file_;
  kel *obj_ = nullptr;
  std::vector<std::unique_ptr<fake>> fakes_;
  std::vector<const kel_target *> list_;
  const kel_target *const *saved_list_ = nullptr;
  const kel_target *saved_default_ = nullptr;
  const kel_target *const *saved_assoc_ = nullptr;
};

TEST_F(Recognition, DefaultTargetIsAcceptedAtOnce) {
  fake *a = add("a", act::full, 1);
  fake *def = add("def", act::full, 1);
  fake *c = add("c", act::full, 0);
  // The default is second in the list. a is tried before it and matches equally well, yet def wins
  // without ambiguity, and c is never called despite its better priority.
  kel_default_vector[0] = &def->target;
  ASSERT_TRUE(check(kel_format_object));
  EXPECT_EQ(c->calls, 0);
  EXPECT_EQ(a->calls, 1);
  expect_state_of(def);
  EXPECT_EQ(obj_->format, kel_format_object);
  expect_all_saw_resets();
}

TEST_F(Recognition, WorsePrioritiesAreSkipped) {
  fake *a = add("a", act::full, 1);
  fake *generic = add("generic", act::full, 2);
  ASSERT_TRUE(check(kel_format_object));
  // Once a has matched at priority 1, a target at 2 cannot win and is not even called.
  EXPECT_EQ(generic->calls, 0);
  EXPECT_EQ(a->calls, 1);
  expect_state_of(a);
}

TEST_F(Recognition, BetterPriorityLaterWinsAlone) {
  fake *generic = add("generic", act::full, 2);
  fake *other = add("other", act::reject, 1);
  fake *a = add("a", act::full, 1);
  fake *worse = add("worse", act::full, 2);
  // generic matches at 2. The refusal by other does not raise the bar, a then matches at 1 and
  // replaces generic, and worse is skipped. One best match remains, so there is no ambiguity.
  ASSERT_TRUE(check(kel_format_object));
  EXPECT_EQ(generic->calls, 1);
  EXPECT_EQ(other->calls, 1);
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(worse->calls, 0);
  expect_state_of(a);
  expect_all_saw_resets();
}

TEST_F(Recognition, EqualBestWithoutListIsAmbiguous) {
  add("a", act::full, 1);
  add("b", act::full, 1);
  EXPECT_FALSE(check(kel_format_object));
  expect_failure(kel_error_file_ambiguous);
}

TEST_F(Recognition, EqualBestWithListAndAWorseMatchTakesTheFirstBest) {
  fake *worse = add("worse", act::full, 2);
  fake *a = add("a", act::full, 1);
  fake *b = add("b", act::full, 1);
  // A deliberately bad pointer, which shows that a successful call overwrites it with null.
  char **names = reinterpret_cast<char **>(1);
  ASSERT_TRUE(check(kel_format_object, &names));
  EXPECT_EQ(names, nullptr);
  // It stands first in the list, so no better match existed yet to rule it out.
  EXPECT_EQ(worse->calls, 1);
  // The last success was b's: a is recognised again.
  EXPECT_EQ(a->calls, 2);
  EXPECT_EQ(b->calls, 1);
  expect_state_of(a);
  expect_all_saw_resets();
}

TEST_F(Recognition, EqualBestWithListAndNoWorseMatchListsTheNames) {
  add("a", act::full, 1);
  add("b", act::full, 1);
  add("c", act::reject, 1);
  char **names = nullptr;
  EXPECT_FALSE(check(kel_format_object, &names));
  expect_failure(kel_error_file_ambiguous);
  // The names come in list order and end with null; the target that refused is absent. One free
  // releases the whole list.
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names[0], "a");
  EXPECT_STREQ(names[1], "b");
  EXPECT_EQ(names[2], nullptr);
  std::free(names);
  // The object keeps no state of the attempts.
  EXPECT_EQ(obj_->section_count, 0u);
  EXPECT_EQ(obj_->format_data, nullptr);
}

TEST_F(Recognition, AssociatedVectorsBreakTies) {
  add("a", act::full, 1);
  fake *b = add("b", act::full, 1);
  fake *c = add("c", act::full, 0);
  c->action = act::reject;
  // c is listed first and has the better priority, but it refused the file, so it cannot be
  // chosen; b then beats a although a matched earlier.
  const kel_target *const assoc[] = {&c->target, &b->target, nullptr};
  kel_associated_vector = assoc;
  ASSERT_TRUE(check(kel_format_object));
  expect_state_of(b);
  expect_all_saw_resets();
}

TEST_F(Recognition, AssociatedVectorOfAWorsePriorityDoesNotWin) {
  // An associated vector is preferred only among the best matches: worse matched at 2 and the best
  // priority is 1.
  fake *worse = add("worse", act::full, 2);
  fake *a = add("a", act::full, 1);
  add("b", act::full, 1);
  const kel_target *const assoc[] = {&worse->target, nullptr};
  kel_associated_vector = assoc;
  // No list pointer, but the associated list gives a candidate vector and
  // a worse match exists: the first best wins.
  ASSERT_TRUE(check(kel_format_object));
  expect_state_of(a);
}

TEST_F(Recognition, ArchiveWithoutIndexIsAPartialMatch) {
  add("a", act::reject, 0);
  fake *p = add("p", act::partial_no_map, 1);
  // With no full match in sight, a single partial one is accepted.
  ASSERT_TRUE(check(kel_format_archive));
  expect_state_of(p);
  EXPECT_EQ(obj_->format, kel_format_archive);
}

TEST_F(Recognition, FullMatchBeatsPartialMatches) {
  add("p", act::partial_no_map, 0);
  fake *q = add("q", act::partial_other_member, 0);
  fake *full = add("full", act::full, 1);
  // The partial matches have the better priority, 0 against 1, and still lose. They do not raise
  // the bar either, or full would have been skipped.
  ASSERT_TRUE(check(kel_format_archive));
  EXPECT_EQ(q->calls, 1);
  expect_state_of(full);
  expect_all_saw_resets();
}

TEST_F(Recognition, TwoPartialMatches) {
  fake *p = add("p", act::partial_no_map, 1);
  add("q", act::partial_other_member, 1);
  EXPECT_FALSE(check(kel_format_archive));
  expect_failure(kel_error_file_ambiguous);

  char **names = nullptr;
  list_.pop_back();  // the terminator of the first run
  // The same two candidates are ambiguous without a list pointer, but with one the first partial
  // match is taken; equal full matches are reported by name instead.
  ASSERT_TRUE(check(kel_format_archive, &names));
  EXPECT_EQ(names, nullptr);
  expect_state_of(p);
}

TEST_F(Recognition, DefaultAmongPartialMatchesWins) {
  add("p", act::partial_no_map, 1);
  fake *def = add("def", act::partial_no_map, 1);
  add("q", act::partial_no_map, 1);
  kel_default_vector[0] = &def->target;
  // def is neither first nor better in priority; being the default is enough to settle a tie of
  // partial matches.
  ASSERT_TRUE(check(kel_format_archive));
  expect_state_of(def);
}

TEST_F(Recognition, ManyCandidatesFitTheCandidateVector) {
  // A list longer than the built-in one.
  std::vector<std::string> names(40);
  // The vector has its final size from the start, so the name pointers given to the fakes do not
  // move. The same strings serve the second round below.
  for (size_t i = 0; i < names.size(); ++i) {
    names[i] = "p" + std::to_string(i);
    add(names[i].c_str(), act::partial_no_map, 3);
  }
  char **matching = nullptr;
  ASSERT_TRUE(check(kel_format_archive, &matching));
  expect_state_of(fakes_[0].get());
  // Must come before fakes_ is cleared, as the object's target still points into the first fake.
  // The reopened object has no format yet, so it is scanned afresh.
  ASSERT_TRUE(kel_close(obj_));
  obj_ = kel_openr(file_.path(), nullptr);
  ASSERT_NE(obj_, nullptr);
  obj_->flags = caller_flags;
  fakes_.clear();
  list_.clear();
  for (size_t i = 0; i < names.size(); ++i)
    add(names[i].c_str(), act::full, 3);
  EXPECT_FALSE(check(kel_format_object, &matching));
  ASSERT_NE(matching, nullptr);
  size_t n = 0;
  while (matching[n] != nullptr) ++n;
  EXPECT_EQ(n, names.size());
  // The last of the 40 is present and in its place, so the list was not cut short.
  EXPECT_STREQ(matching[39], "p39");
  std::free(matching);
}

TEST_F(Recognition, NamedTargetIsTriedFirstAndThenSkipped) {
  fake *named = add("named", act::full, 5);
  fake *a = add("a", act::full, 1);
  obj_->target = &named->target;
  // Marks the target as named by the caller. It is then tried before the list, which is why its
  // poor priority of 5 does not matter.
  obj_->target_by_default = 0;
  ASSERT_TRUE(check(kel_format_object));
  EXPECT_EQ(named->calls, 1);
  EXPECT_EQ(a->calls, 0);
  EXPECT_EQ(obj_->target, &named->target);
}

TEST_F(Recognition, NamedTargetThatFailsDoesNotStopTheScan) {
  fake *named = add("named", act::reject, 0);
  fake *a = add("a", act::full, 1);
  obj_->target = &named->target;
  obj_->target_by_default = 0;
  ASSERT_TRUE(check(kel_format_object));
  // It is in the list too, so a count of one shows that the scan passed over the target already
  // tried.
  EXPECT_EQ(named->calls, 1);
  expect_state_of(a);
}

TEST_F(Recognition, RawBinaryIsChosenOnlyWhenNamed) {
  // Placed first in the list but not named by the caller, so the scan must go past it to a.
  add_existing(&binary_vec);
  fake *a = add("a", act::full, 1);
  ASSERT_TRUE(check(kel_format_object));
  expect_state_of(a);
}

TEST_F(Recognition, ArchiveCheckOfAnObjectNamedRawBinaryIsNotRecognised) {
  fake *a = add("a", act::full, 1);
  obj_->target = &binary_vec;
  obj_->target_by_default = 0;
  EXPECT_FALSE(check(kel_format_archive));
  EXPECT_EQ(kel_get_error(), kel_error_file_not_recognized);
  // The named raw binary target ends the check without falling back to the list, unlike a named
  // target that merely refuses.
  EXPECT_EQ(a->calls, 0);
  EXPECT_EQ(obj_->target, &binary_vec);
  EXPECT_EQ(obj_->format, kel_format_unknown);
  // An object check of a file named raw binary is taken by raw binary,
  // which accepts any object it is named for.
  list_.pop_back();
  ASSERT_TRUE(check(kel_format_object));
  EXPECT_EQ(obj_->target, &binary_vec);
  EXPECT_EQ(a->calls, 0);
  obj_->target_by_default = 1;
}

TEST_F(Recognition, OtherErrorsStopTheScan) {
  fake *a = add("a", act::full, 3);
  fake *bad = add("bad", act::fail, 1);
  fake *b = add("b", act::full, 1);
  // a matches, bad reports no memory and the scan ends there: b is not called, and the earlier
  // match is discarded instead of being returned.
  EXPECT_FALSE(check(kel_format_object));
  expect_failure(kel_error_no_memory);
  EXPECT_EQ(bad->calls, 1);
  EXPECT_EQ(b->calls, 0);
  EXPECT_EQ(a->calls, 1);
  // Nothing of the attempts stays, not even the earlier success.
  EXPECT_EQ(obj_->format_data, nullptr);
  EXPECT_EQ(obj_->section_count, 0u);
  // The flags do not go back to their value before the call: the derived DYNAMIC flag stays
  // cleared.
  EXPECT_EQ(obj_->flags, caller_flags);
}

TEST_F(Recognition, NothingMatches) {
  add("a", act::reject, 1);
  // A real ELF vector between the fakes: b after it must again see a clean object.
  add_existing(&elf32_le_vec);
  add("b", act::reject, 1);
  EXPECT_FALSE(check(kel_format_object));
  expect_failure(kel_error_file_not_recognized);
  // No state of a failed attempt stays in the object.
  EXPECT_EQ(obj_->format_data, nullptr);
  EXPECT_EQ(obj_->section_count, 0u);
  EXPECT_EQ(obj_->architecture, &kel_default_arch_struct);
  expect_all_saw_resets();
}

TEST_F(Recognition, RecognisedObjectOnlyComparesFormats) {
  fake *a = add("a", act::full, 1);
  ASSERT_TRUE(check(kel_format_object));
  list_.pop_back();
  // The format is already set, so these calls only compare with it; the single recogniser call
  // stems from the first check.
  EXPECT_TRUE(check(kel_format_object));
  EXPECT_FALSE(check(kel_format_archive));
  EXPECT_EQ(a->calls, 1);
}

TEST_F(Recognition, InvalidRequests) {
  add("a", act::full, 1);
  obj_->direction = kel_dir_write;
  EXPECT_FALSE(check(kel_format_object));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  obj_->direction = kel_dir_read;
  list_.pop_back();
  EXPECT_FALSE(check(kel_format_end));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  // Both requests are turned down before any target is tried.
  EXPECT_EQ(fakes_[0]->calls, 0);
}

TEST_F(Recognition, ObjectOpenForUpdateHasOutputStarted) {
  // The fixture's object is open for reading only, so it is replaced by one open for update, which
  // TearDown then closes.
  kel_close(obj_);
  obj_ = kel_fopen(file_.path(), nullptr, "r+", -1);
  ASSERT_NE(obj_, nullptr);
  obj_->flags = caller_flags;
  fake *a = add("a", act::full, 1);
  ASSERT_TRUE(check(kel_format_object));
  EXPECT_EQ(obj_->target, &a->target);
  EXPECT_EQ(obj_->output_started, 1u);
}

TEST_F(Recognition, ThePlaceholderListRecognisesNothing) {
  kel_set_error(kel_error_none);
  // Calls the library directly and not through check(), so the global list stays as the program
  // has it.
  EXPECT_FALSE(kel_check_format(obj_, kel_format_object));
  EXPECT_EQ(kel_get_error(), kel_error_file_not_recognized);
  char **names = reinterpret_cast<char **>(1);
  EXPECT_FALSE(kel_check_format_matches(obj_, kel_format_archive, &names));
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(obj_->target, &x86_64_elf64_vec);
}

bool set_format_calls_ok(kel *) { return true; }

TEST(SetFormat, CreatedObjects) {
  // Declared ahead of the objects so that it is destroyed after them, since they keep a pointer to
  // it.
  kel_target t = kel_target_defaults();
  t.set_format[kel_format_object] = set_format_calls_ok;
  std::unique_ptr<kel, object_deleter> obj(new_object(&t, kel_dir_none));
  EXPECT_TRUE(kel_set_format(obj.get(), kel_format_object));
  EXPECT_EQ(obj->format, kel_format_object);
  // A format once set cannot be changed, and the failed request leaves it alone; asking for the
  // same one again succeeds.
  EXPECT_FALSE(kel_set_format(obj.get(), kel_format_archive));
  EXPECT_EQ(obj->format, kel_format_object);
  EXPECT_TRUE(kel_set_format(obj.get(), kel_format_object));

  std::unique_ptr<kel, object_deleter> other(new_object(&t, kel_dir_write));
  kel_set_error(kel_error_none);
  // Just the object slot was replaced, so the archive request reaches the default hook, which
  // refuses it.
  EXPECT_FALSE(kel_set_format(other.get(), kel_format_archive));
  EXPECT_EQ(other->format, kel_format_unknown);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  EXPECT_FALSE(kel_set_format(other.get(), kel_format_end));

  std::unique_ptr<kel, object_deleter> reader(new_object(&t, kel_dir_read));
  kel_set_error(kel_error_none);
  // The hook would accept this, but an object opened for reading gets its format from recognition
  // and may not have it set.
  EXPECT_FALSE(kel_set_format(reader.get(), kel_format_object));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
}

TEST(SetFormat, FormatStrings) {
  EXPECT_STREQ(kel_format_string(kel_format_unknown), "unknown");
  EXPECT_STREQ(kel_format_string(kel_format_object), "object");
  EXPECT_STREQ(kel_format_string(kel_format_archive), "archive");
  EXPECT_STREQ(kel_format_string(kel_format_core), "core");
  EXPECT_STREQ(kel_format_string(kel_format_end), "invalid");
  // Values outside the named formats give "invalid", the end marker included, so a bad cast still
  // yields a printable string.
  EXPECT_STREQ(kel_format_string(static_cast<kel_format>(7)), "invalid");
}

}  // namespace
