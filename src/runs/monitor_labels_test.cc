/*
 * Runs tables of tool names and summaries through the label and service functions and compares
 * whole results, with the tool name shown on a mismatch.
 */
#include "runs/monitor_labels.h"

#include <gtest/gtest.h>

TEST(MonitorLabels, StepLabelsAndEllipsis) {
  struct Case {
    const char* name;
    std::string summary;
    std::string label;
  };
  // "mcp__" is all prefix, so its name is empty and the separator still precedes the summary. The
  // 200-character summary is cut to 90 before the ellipsis.
  const Case cases[] = {
      {"mcp__github__create_issue", "", "github · create_issue"},
      {"mcp__fs__list_files", "src", "fs · list_files · src"},
      {"read_file", "", "read_file"},
      {"mcp__", "x", " · x"},
      {"a___b", "", "a · _b"},
      {"shell", std::string(200, 's'), "shell · " + std::string(90, 's') + "…"},
      {"shell", "npm   test\n now", "shell · npm test now"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_step_label(c.name, c.summary), c.label) << c.name;
  EXPECT_EQ(text_truncate_ellipsis(std::string(140, 'n'), 140), std::string(140, 'n'));
  EXPECT_EQ(text_truncate_ellipsis(std::string(141, 'n'), 140), std::string(140, 'n') + "…");
}

TEST(MonitorLabels, ServicesOrCategory) {
  struct Case {
    const char* name;
    const char* summary;
    std::vector<std::string> services;
  };
  // "gh" counts as github only as a separate word followed by white space. "teleport" fits neither
  // a service nor a category, so its list is empty.
  const Case cases[] = {
      {"bash", "npm test", {"npm"}},
      {"read_file", "notes.txt", {"files"}},
      {"mcp__github__create_issue", "", {"github"}},
      {"read_memory", "", {"files"}},
      {"web_fetch", "https://youtu.be/x and GitHub", {"github", "youtube"}},
      {"shell", "gh pr list", {"github"}},
      {"teleport", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_services_found(c.name, c.summary), c.services) << c.name;
}
