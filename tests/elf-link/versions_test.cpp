// Finding the version-script node of a symbol name: exact names before
// patterns, local lists, the "*" patterns and the hide answer.
#include <fnmatch.h>

#include <cstring>
#include <string>

#include "support.h"

using namespace elf_link_test;

namespace {

// The client's match function: exact names, or shell patterns.
kel_version_expr *match(kel_version_expr_head *head, kel_version_expr *prev,
                        const char *name) {
  for (kel_version_expr *e = prev != nullptr ? prev->next : head->list;
       e != nullptr; e = e->next)
    if (e->literal ? strcmp(e->pattern, name) == 0
                   : fnmatch(e->pattern, name, 0) == 0)
      return e;
  return nullptr;
}

struct script {
  kel_version_expr exprs[8]{};
  kel_version_tree nodes[3]{};
  int used = 0;

  kel_version_expr *pattern(const char *text, kel_version_expr *next) {
    kel_version_expr *e = &exprs[used++];
    e->pattern = text;
    e->literal = strpbrk(text, "*?[") == nullptr;
    e->next = next;
    return e;
  }

  // VERS_1 { global: exact_one; star*; local: *; };
  // VERS_2 { global: *; local: hidden_two; exact_one; };
  script() {
    nodes[0].name = "VERS_1";
    nodes[0].vernum = 1;
    nodes[0].globals.list = pattern("exact_one", pattern("star*", nullptr));
    nodes[0].locals.list = pattern("*", nullptr);
    nodes[0].next = &nodes[1];
    nodes[1].name = "VERS_2";
    nodes[1].vernum = 2;
    nodes[1].globals.list = pattern("*", nullptr);
    nodes[1].locals.list =
        pattern("hidden_two", pattern("exact_one", nullptr));
    for (kel_version_tree &n : nodes) n.match = match;
  }
};

TEST(VersionScript, FindsTheNodeOfAName) {
  struct row {
    const char *name;
    int node;  // -1: none
    bool hide;
  };
  const row rows[] = {
      // An exact global name ends the search: the later local has no say.
      {"exact_one", 0, false},
      // A pattern of the first node's globals.
      {"starling", 0, false},
      // Global "*" of one node, an exact local of a later node: local.
      {"hidden_two", 1, true},
      // Only "*" patterns: the global "*" wins over the local "*".
      {"anything", 1, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    script s;
    bool hide = !r.hide;
    kel_version_tree *t = kel_find_version_for_sym(&s.nodes[0], r.name, &hide);
    ASSERT_EQ(t, r.node < 0 ? nullptr : &s.nodes[r.node]);
    EXPECT_EQ(hide, r.hide);
    EXPECT_EQ(kel_hide_sym_by_version(&s.nodes[0], r.name), r.hide);
  }
}

TEST(VersionScript, MatchedAndVersionedPatterns) {
  script s;
  bool hide = false;
  kel_version_expr *exact = s.nodes[0].globals.list;
  EXPECT_FALSE(exact->matched);
  ASSERT_EQ(kel_find_version_for_sym(&s.nodes[0], "exact_one", &hide),
            &s.nodes[0]);
  EXPECT_TRUE(exact->matched);
  // A name a regular object defines with this node's version is hidden
  // under its bare name.
  exact->versioned = 1;
  ASSERT_EQ(kel_find_version_for_sym(&s.nodes[0], "exact_one", &hide),
            &s.nodes[0]);
  EXPECT_TRUE(hide);
}

TEST(VersionScript, NoNodeMatches) {
  script s;
  s.nodes[0].locals.list = nullptr;
  s.nodes[1].globals.list = nullptr;
  s.nodes[1].locals.list = nullptr;
  bool hide = true;
  EXPECT_EQ(kel_find_version_for_sym(&s.nodes[0], "other", &hide), nullptr);
  EXPECT_TRUE(hide);  // untouched
  EXPECT_FALSE(kel_hide_sym_by_version(nullptr, "other"));
}

}  // namespace

namespace {

struct assign_case {
  const char *name;
  const char *symbol;
  unsigned int kind;
  bool dynamic;
  bool ok;
  const char *node;  // the node the symbol gets, or null
  bool hidden;
  uint32_t vernum;   // of the node
};

class AssignVersion : public ::testing::TestWithParam<assign_case> {};

TEST_P(AssignVersion, GivesTheSymbolItsNode) {
  const assign_case &c = GetParam();
  elf_link link("elf64-x86-64", c.kind);
  ASSERT_NE(link.htab, nullptr);
  script s;
  link.info.version_script = &s.nodes[0];
  link.htab->dynstr = _kel_elf_strtab_init();
  ASSERT_NE(link.htab->dynstr, nullptr);
  kel_section sec{};
  kel_elf_link_hash_entry *h = link.lookup(c.symbol, true);
  ASSERT_NE(h, nullptr);
  h->root.type = kel_link_hash_defined;
  h->root.u.def.section = &sec;
  if (c.dynamic) ASSERT_TRUE(kel_elf_link_record_dynamic_symbol(&link.info, h));
  kel_elf_info_failed eif{&link.info, false};
  kel_set_error(kel_error_none);
  kel_error_handler_type saved = kel_set_error_handler(record_einfo);
  client_messages().clear();
  const bool ok = _kel_elf_link_assign_sym_version(h, &eif);
  kel_set_error_handler(saved);
  ASSERT_EQ(ok, c.ok);
  EXPECT_TRUE(h->defined_regular);
  if (!c.ok) {
    EXPECT_TRUE(eif.failed);
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    ASSERT_EQ(client_messages().size(), 1u);
    EXPECT_EQ(client_messages()[0], "%B: version node not found for symbol %s");
    return;
  }
  if (c.node == nullptr) {
    EXPECT_EQ(h->verinfo.version_node, nullptr);
  } else {
    ASSERT_NE(h->verinfo.version_node, nullptr);
    EXPECT_STREQ(h->verinfo.version_node->name, c.node);
    EXPECT_EQ(h->verinfo.version_node->vernum, c.vernum);
    if (strchr(c.symbol, '@') != nullptr)
      EXPECT_TRUE(h->verinfo.version_node->used);
  }
  EXPECT_EQ(h->forced_local, c.hidden);
}

constexpr unsigned int SO = KEL_LINK_OUTPUT_SHARED;
constexpr unsigned int PDE = KEL_LINK_OUTPUT_PDE;

INSTANTIATE_TEST_SUITE_P(
    Cases, AssignVersion,
    ::testing::Values(
        assign_case{"named_version", "api@@VERS_2", SO, true, true, "VERS_2",
                    false, 2},
        // A version the script lacks: a shared output fails, an
        // executable makes the node, numbered after the script's.
        assign_case{"unknown_in_library", "lonely@@NOPE", SO, true, false,
                    nullptr, false, 0},
        assign_case{"unknown_in_executable", "lonely@@NOPE", PDE, true, true,
                    "NOPE", false, 3},
        assign_case{"unknown_not_dynamic", "lonely@NOPE", PDE, false, true,
                    nullptr, false, 0},
        // A bare name the script makes local is hidden.
        assign_case{"local_by_name", "hidden_two", SO, true, true, "VERS_2",
                    true, 2},
        assign_case{"global_by_pattern", "starfish", SO, true, true, "VERS_1",
                    false, 1}),
    [](const ::testing::TestParamInfo<assign_case> &i) {
      return std::string(i.param.name);
    });

}  // namespace
