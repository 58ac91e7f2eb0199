// The error code and its texts, the default error handler's "%A"/"%B"
// expansion, the assertion handler and the internal-error report.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child.h"
#include "core/diag.h"
#include "kel/coff.h"
#include "kel/elf-backend.h"
#include "kel/error.h"
#include "kel/target.h"

namespace {

// A bare object with a name, optionally a member of a container.
kel make_object(const char *name, kel *container = nullptr) {
  kel obj{};
  // The pointer is stored, not the text, so the name must outlive the object.
  obj.filename = const_cast<char *>(name);
  obj.container = container;
  return obj;
}

kel_section make_section(const char *name, kel *owner = nullptr) {
  // Value-initialised, so fields the caller does not set, such as flags and format_data, are zero.
  kel_section sec{};
  sec.name = name;
  sec.owner = owner;
  return sec;
}

TEST(ErrorTexts, TableAndInvalidCodes) {
  EXPECT_STREQ(kel_errmsgs[0], "No error");
  EXPECT_STREQ(kel_errmsgs[kel_error_no_armap],
               "Archive has no index; run ranlib to add one");
  // This entry is a format, not a finished text; kel_errmsg fills in the input's name and the
  // inner error's text.
  EXPECT_STREQ(kel_errmsgs[kel_error_reading_input], "Error reading %s: %s");
  EXPECT_STREQ(kel_errmsg(kel_error_file_truncated), "File truncated");
  // Codes outside the table get a fixed text instead of an index past its end.
  for (unsigned code : {21u, 22u, 1000u})
    EXPECT_STREQ(kel_errmsg(static_cast<kel_error>(code)), "#<Invalid error code>")
        << code;
}

TEST(ErrorTexts, SystemCallGivesErrnoText) {
  // For a plain system-call error the text follows errno as it stands when the text is asked for,
  // so errno is set just before the call.
  errno = ENOENT;
  EXPECT_STREQ(kel_errmsg(kel_error_system_call), std::strerror(ENOENT));
}

TEST(ErrorState, SetAndGet) {
  kel_set_error(kel_error_bad_value);
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_get_error(), kel_error_none);
}

// The input's name is copied when the error is recorded: the object may go
// away before the text is asked for, and asking twice does not make a new
// text each time.
TEST(ErrorState, ReadingInputKeepsItsOwnCopyOfTheName) {
  // A heap copy that is overwritten and then freed below, so a record that kept the pointer would
  // give a text of x's or a read of freed memory.
  char *name = strdup("member.o");
  kel member = make_object(name);
  kel_set_error(kel_error_reading_input, &member, kel_error_file_truncated);
  std::memset(name, 'x', std::strlen(name));
  std::free(name);
  member.filename = nullptr;
  EXPECT_EQ(kel_get_error(), kel_error_reading_input);
  const char *text = kel_errmsg(kel_error_reading_input);
  EXPECT_STREQ(text, "Error reading member.o: File truncated");
  // The same pointer comes back, not merely equal text.
  EXPECT_EQ(kel_errmsg(kel_error_reading_input), text);
}

TEST(ErrorState, ReadingInputWithSystemCallUsesErrnoOfTheFailure) {
  kel input = make_object("in.o");
  errno = EACCES;
  kel_set_error(kel_error_reading_input, &input, kel_error_system_call);
  // Recording the error must leave errno as it was, so callers can still inspect it.
  EXPECT_EQ(errno, EACCES);
  // A different errno by the time the text is asked for: the message must still carry EACCES,
  // captured when the error was recorded.
  errno = ENOENT;
  EXPECT_EQ(std::string(kel_errmsg(kel_error_reading_input)),
            std::string("Error reading in.o: ") + std::strerror(EACCES));
}

// An outer reader passing on a reading-input error keeps the innermost
// record instead of ending the process.
TEST(ErrorState, NestedReadingInputUnwrapsToInnermost) {
  kel archive = make_object("lib.a");
  kel member = make_object("m.o", &archive);
  kel_set_error(kel_error_reading_input, &member, kel_error_malformed_archive);
  // Here the inner code is itself kel_error_reading_input, which means a record already exists.
  // That record, m.o with its malformed-archive error, must survive instead of being replaced by
  // one for lib.a.
  kel_set_error(kel_error_reading_input, &archive, kel_error_reading_input);
  EXPECT_EQ(kel_get_error(), kel_error_reading_input);
  EXPECT_STREQ(kel_errmsg(kel_error_reading_input),
               "Error reading m.o: Malformed archive");
}

// A null or empty message drops both the prefix and its colon, leaving the bare error text.
TEST(ErrorState, PerrorForms) {
  struct {
    const char *message;
    const char *expected;
  } cases[] = {
      {nullptr, "No symbols\n"},
      {"", "No symbols\n"},
      {"prog", "prog: No symbols\n"},
  };
  for (const auto &c : cases) {
    // The child's standard error is what gets compared; the error code it sets stays in the child.
    child_result r = run_in_child([&] {
      kel_set_error(kel_error_no_symbols);
      kel_perror(c.message);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.expected) << (c.message ? c.message : "(null)");
  }
}

// ---- The default handler ----

struct handler_case {
  const char *what;
  const char *program;  // null: no program name
  // A plain function pointer, so the lambdas in the table cannot capture and must reach their
  // objects through globals.
  void (*call)();
  // The whole line as written, including the program prefix, which is "KEL: " when no name is set,
  // and the closing newline.
  const char *expected;
};

kel g_archive = make_object("lib.a");
kel g_thin = [] {
  kel k = make_object("thin.a");
  // With this flag the handler prints the member's name alone instead of the container(member)
  // form.
  k.thin_archive = 1;
  return k;
}();
kel g_member = make_object("m.o", &g_archive);
kel g_thin_member = make_object("t.o", &g_thin);
kel g_plain = make_object("a.o");
// A name full of conversions: if it were pasted into the format and expanded again, %n would write
// through a stray argument.
kel g_percent = make_object("%n%s");
kel_section g_text = make_section(".text", &g_plain);
kel_section g_pct_section = make_section("sec%d", &g_plain);

// The flavour goes with the kind of format_data hung on the sections below: group data for ELF,
// comdat data for COFF.
kel_target g_elf_target = [] {
  kel_target t{};
  t.flavour = kel_flavour_elf;
  return t;
}();
kel g_elf_object = [] {
  kel k = make_object("g.o");
  k.target = &g_elf_target;
  return k;
}();
kel_elf_section_data g_group_data = [] {
  kel_elf_section_data d{};
  // The percent sign checks that a group name, too, is printed literally.
  d.group_name = "grp%1";
  return d;
}();
kel_section g_grouped = [] {
  kel_section s = make_section(".text.f", &g_elf_object);
  s.format_data = &g_group_data;
  return s;
}();
// Shares its group data with the member above and differs by the KEL_SEC_GROUP flag, which makes
// the handler leave out the bracketed group name.
kel_section g_group_itself = [] {
  kel_section s = make_section(".group", &g_elf_object);
  s.format_data = &g_group_data;
  s.flags = KEL_SEC_GROUP;
  return s;
}();

kel_target g_coff_target = [] {
  kel_target t{};
  t.flavour = kel_flavour_coff;
  return t;
}();
kel_coff_object_data g_coff_data{};
kel g_coff_object = [] {
  kel k = make_object("c.obj");
  k.target = &g_coff_target;
  k.format = kel_format_object;
  k.format_data = &g_coff_data;
  return k;
}();
// Only the name shows in the expected output, in brackets after the section's name.
coff_comdat_info g_comdat = {"?f@@YAXXZ", 3};
kel_coff_section_data g_comdat_data = [] {
  kel_coff_section_data d{};
  d.comdat = &g_comdat;
  return d;
}();
kel_section g_comdat_section = [] {
  kel_section s = make_section(".text$mn", &g_coff_object);
  s.format_data = &g_comdat_data;
  return s;
}();
// The comdat pointer is null here, so the section's name is printed alone.
kel_coff_section_data g_plain_coff_data{};
kel_section g_plain_coff_section = [] {
  kel_section s = make_section(".data", &g_coff_object);
  s.format_data = &g_plain_coff_data;
  return s;
}();

const handler_case kHandlerCases[] = {
    {"plain text", nullptr, [] { _kel_default_error_handler("hello %d", 42); },
     "KEL: hello 42\n"},
    {"program name", "prog", [] { _kel_default_error_handler("x"); },
     "prog: x\n"},
    {"section and object taken first", nullptr,
     [] {
       // Arguments for %A and %B come first in the list, in the order they appear in the format,
       // and the ordinary ones follow. So "warn" is passed last although %s stands first.
       _kel_default_error_handler("%s: %A in %B", &g_text, &g_plain, "warn");
     },
     "KEL: warn: .text in a.o\n"},
    {"member of an ordinary archive", nullptr,
     [] { _kel_default_error_handler("%B: bad", &g_member); },
     "KEL: lib.a(m.o): bad\n"},
    {"member of a thin archive", nullptr,
     [] { _kel_default_error_handler("%B: bad", &g_thin_member); },
     "KEL: t.o: bad\n"},
    {"percent in names printed once", nullptr,
     [] { _kel_default_error_handler("%B %A %s", &g_percent, &g_pct_section, "z"); },
     "KEL: %n%s sec%d z\n"},
    {"doubled percent kept", nullptr,
     [] { _kel_default_error_handler("100%% of %B", &g_plain); },
     "KEL: 100% of a.o\n"},
    {"group member", nullptr,
     [] {
       // Linked here because g_grouped is defined after g_group_data. The call runs in a child, so
       // the link is gone for the next row, which has to set it again.
       g_group_data.next_in_group = &g_grouped;
       _kel_default_error_handler("%A", &g_grouped);
     },
     "KEL: .text.f[grp%1]\n"},
    {"group section itself", nullptr,
     [] {
       g_group_data.next_in_group = &g_grouped;
       _kel_default_error_handler("%A", &g_group_itself);
     },
     "KEL: .group\n"},
    {"comdat section of a COFF object", nullptr,
     [] { _kel_default_error_handler("%A", &g_comdat_section); },
     "KEL: .text$mn[?f@@YAXXZ]\n"},
    {"COFF section without a comdat", nullptr,
     [] { _kel_default_error_handler("%A", &g_plain_coff_section); },
     "KEL: .data\n"},
    {"typed report", nullptr,
     [] {
       // With _kel_report the arguments are wrapped by type and follow the order of the format,
       // unlike the default handler above. The section offset 0x10 sits inside the brackets.
       _kel_report("%B(%A+%#lx): type %d", kel_diag_object(&g_member),
                   kel_diag_section(&g_text), 0x10ul, 7);
     },
     "KEL: lib.a(m.o)(.text+0x10): type 7\n"},
};

TEST(DefaultHandler, OutputMatches) {
  for (const handler_case &c : kHandlerCases) {
    // One child per row, so the program name set here never leaks into another row or test.
    child_result r = run_in_child([&] {
      kel_set_error_program_name(c.program);
      c.call();
    });
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.err, c.expected) << c.what;
  }
}

// A long format is printed whole rather than ending the process, with the
// '%' of an expanded name still printed literally.
TEST(DefaultHandler, LongFormatPrintedWhole) {
  // Static, so the capture-free lambda below can use it, as it does the other two.
  static std::string format;
  format = std::string(1500, 'f') + " %B %s";
  static std::string long_name;
  // The name alone runs to over 3000 characters, and its conversions must still come out as plain
  // text after the expansion.
  long_name = std::string(3000, 'n') + "%n%s";
  static kel named = make_object(long_name.c_str());
  child_result r = run_in_child([] {
    _kel_default_error_handler(format.c_str(), &named, "tail");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "KEL: " + std::string(1500, 'f') + " " + long_name + " tail\n");
}

TEST(DefaultHandler, NullObjectIsAnInternalError) {
  // The cast gives the variadic argument the pointer type %B stands for.
  child_result r = run_in_child([] { _kel_default_error_handler("%B", (kel *)nullptr); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("internal error, aborting at"), std::string::npos);
}

// ---- Handlers ----

std::string g_captured;

// Has the handler signature and appends to g_captured, so a test must clear that string first. A
// message longer than 511 characters would be cut.
void capture_handler(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  g_captured += buf;
}

TEST(Handlers, SetAndGetReturnPrevious) {
  // Needs the default handler to be installed on entry; the last call on the error handler below
  // puts it back for later tests.
  EXPECT_EQ(kel_get_error_handler(), _kel_default_error_handler);
  kel_error_handler_type previous = kel_set_error_handler(capture_handler);
  EXPECT_EQ(previous, _kel_default_error_handler);
  EXPECT_EQ(kel_get_error_handler(), capture_handler);
  g_captured.clear();
  kel_assert("check.cpp", 77);  // the default assertion handler forwards
  // No program prefix and no newline: the default error handler adds those, and it is not the one
  // installed here.
  EXPECT_EQ(g_captured, "KEL " KEL_VERSION_STRING " assertion fail check.cpp:77");
  EXPECT_EQ(kel_set_error_handler(previous), capture_handler);

  EXPECT_EQ(kel_get_assert_handler(), _kel_default_assert_handler);
  // Setting the handler already in place returns it and changes nothing.
  EXPECT_EQ(kel_set_assert_handler(_kel_default_assert_handler),
            _kel_default_assert_handler);
}

TEST(Handlers, AssertionReportContinues) {
  child_result r = run_in_child([] {
    // A false condition that only reports; the line written after it proves that execution goes
    // on.
    KEL_ASSERT(1 + 1 == 3);
    std::fputs("after\n", stderr);
  });
  EXPECT_EQ(r.status, 0);
  // Searching backwards from position 0 is a prefix test. The first KEL is the program prefix, the
  // second begins the message, and the file appears without its directory. The line number is left
  // open.
  EXPECT_EQ(r.err.rfind("KEL: KEL " KEL_VERSION_STRING " assertion fail error_test.cpp:", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("\nafter\n"), std::string::npos);
}

void exit_hook() { std::fputs("exit handler ran\n", stderr); }

TEST(Handlers, AbortReportsAndExitsWithoutExitHandlers) {
  struct {
    const char *function;
    const char *expected;
  } cases[] = {
      {"do_it",
       "prog: KEL " KEL_VERSION_STRING " internal error, aborting at src.cpp:12 in do_it\n\n"
       "prog: Please report this bug.\n\n"},
      {nullptr,
       "prog: KEL " KEL_VERSION_STRING " internal error, aborting at src.cpp:12\n\n"
       "prog: Please report this bug.\n\n"},
  };
  for (const auto &c : cases) {
    child_result r = run_in_child([&] {
      // If the exit went through the normal handlers, the hook's line would land in the child's
      // output and break the exact comparison below.
      std::atexit(exit_hook);
      kel_set_error_program_name("prog");
      // A null function name drops the " in ..." part and keeps the rest of the report.
      _kel_abort("src.cpp", 12, c.function);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.expected);
  }
}

}  // namespace
