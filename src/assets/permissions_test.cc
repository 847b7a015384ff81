/*
 * Checks the real permission table and the functions that read it. The first test guards what the
 * binary search depends on, the second runs whole access checks, and the third covers key
 * splitting and wildcard matching on their own.
 */
#include "assets/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(Permissions, TableIsSortedAndOnlyOpenUrlHasAScope) {
  auto table = permission_table();
  EXPECT_EQ(table.size(), 116u);
  // An entry out of order could be missed by the lookup and its command refused although it is
  // listed.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const PermissionEntry& a, const PermissionEntry& b) { return a.key < b.key; }));
  for (const PermissionEntry& e : table) {
    // Tests both directions: open_url must carry the flag and no other key may.
    EXPECT_EQ(e.opener_scope, e.key == "plugin:opener|open_url") << e.key;
    EXPECT_TRUE(plugin_command_parse(e.key)) << e.key;
  }
}

TEST(Permissions, AclChecksKeyWindowAndContent) {
  struct Case {
    std::string_view key;
    std::string_view window;
    PageContent content;
    bool allowed;
  } cases[] = {
      {"plugin:event|listen", "main", PageContent::Local, true},
      {"plugin:dialog|save", "main", PageContent::Local, true},
      {"plugin:window|start_dragging", "main", PageContent::Local, true},
      {"plugin:window-state|save_window_state", "main", PageContent::Local, true},
      {"plugin:window|close", "main", PageContent::Local, false},
      {"plugin:window|set_size", "main", PageContent::Local, false},
      {"plugin:dialog|message", "main", PageContent::Local, false},
      {"plugin:opener|open_path", "main", PageContent::Local, false},
      {"plugin:app|exit", "main", PageContent::Local, false},
      {"plugin:event|listen", "other", PageContent::Local, false},
      {"plugin:event|listen", "main", PageContent::Remote, false},
      {"plugin:Event|listen", "main", PageContent::Local, false},
      {"plugin:event", "main", PageContent::Local, false},
  };
  // Beside granted keys, the cases vary one thing at a time: an unlisted command, another window,
  // remote content, a capital letter, a missing "|".
  for (const Case& c : cases) {
    auto refused = acl_check(permission_table(), c.key, c.window, c.content);
    EXPECT_EQ(!refused, c.allowed) << c.key;
    // The text may be read only when there is a refusal, since an empty optional holds no string.
    if (refused) {
      EXPECT_EQ(*refused, "Command " + std::string(c.key) + " not allowed by ACL");
    }
  }
}

TEST(Permissions, PluginKeysAndGlobs) {
  auto parsed = plugin_command_parse("plugin:window-state|filename");
  // Stops the test on failure, because the next lines read through the optional.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->plugin, "window-state");
  EXPECT_EQ(parsed->command, "filename");
  EXPECT_FALSE(plugin_command_parse("app_info"));
  EXPECT_FALSE(plugin_command_parse("plugin:window"));

  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  // The star runs across "/" and "?" is an ordinary character.
  EXPECT_TRUE(glob_match("/*", "/a/b?c"));
  EXPECT_TRUE(glob_match("a*b*c", "aXbYbc"));
  EXPECT_FALSE(glob_match("a*b", "aXc"));
  // With empty text the matching loop never runs; skipping the trailing star uses up the pattern.
  EXPECT_TRUE(glob_match("*", ""));
}
