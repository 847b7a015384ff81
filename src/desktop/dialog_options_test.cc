/*
 * Checks how options are read and how answers are shaped, on JSON literals and without showing a
 * dialog. Refusals are compared as full texts, so rewording Args::refusal or the JSON type
 * messages fails these tests too.
 */
#include "desktop/dialog_options.h"

#include <gtest/gtest.h>

TEST(DialogOptions, ReadsWhatThePageSends) {
  auto open = dialog_request_read(DialogKind::Open, Json::parse(R"({"options": {"directory": true, "multiple": true,
      "title": "Pick", "defaultPath": "/tmp", "filters": [{"name": "Text", "extensions": ["md", "txt"]}]}})"));
  ASSERT_TRUE(open) << open.error();
  EXPECT_TRUE(open->directory);
  EXPECT_TRUE(open->multiple);
  EXPECT_EQ(open->title, "Pick");
  EXPECT_EQ(open->default_path, "/tmp");
  ASSERT_EQ(open->filters.size(), 1u);
  EXPECT_EQ(open->filters[0].extensions, (std::vector<std::string>{"md", "txt"}));

  // The save dialog picks one file: folder and multiple choices do not apply.
  auto save = dialog_request_read(DialogKind::Save,
                                  Json::parse(R"({"options": {"defaultPath": "agent-export.json", "multiple": true,
      "directory": true, "filters": [{"name": "JSON", "extensions": ["json"]}]}})"));
  ASSERT_TRUE(save);
  EXPECT_FALSE(save->multiple);
  EXPECT_FALSE(save->directory);
  // The page did not send this option, so the value is the default.
  EXPECT_TRUE(save->can_create_directories);
}

// The cases go from the outside in: no options, options of the wrong type, a bad member, filters
// that are no list, and a bad member inside a filter. The last is reported under "filters", not
// under "extensions".
TEST(DialogOptions, BadOptionsAreRefused) {
  struct Case {
    std::string_view args;
    std::string_view text;
  } cases[] = {
      {"{}", "invalid args `options` for command `open`: command open missing required key options"},
      {R"({"options": 3})", "invalid args `options` for command `open`: invalid type: integer `3`, expected struct DialogOptions"},
      {R"({"options": {"multiple": "yes"}})",
       "invalid args `options` for command `open`: multiple: invalid type: string \"yes\", expected a boolean"},
      {R"({"options": {"filters": {}}})",
       "invalid args `options` for command `open`: filters: invalid type: map, expected a sequence"},
      {R"({"options": {"filters": [{"name": "x", "extensions": "md"}]}})",
       "invalid args `options` for command `open`: filters: invalid type: string \"md\", expected a sequence"},
  };
  for (const Case& c : cases) {
    auto read = dialog_request_read(DialogKind::Open, Json::parse(c.args));
    ASSERT_FALSE(read) << c.args;
    // The error is a JSON value holding a plain string; a CommandError object would not compare
    // equal.
    EXPECT_EQ(read.error(), c.text) << c.args;
  }
}

TEST(DialogOptions, AnswerShapes) {
  DialogRequest one;
  DialogRequest many;
  many.multiple = true;
  EXPECT_EQ(dialog_answer(one, {}), nullptr);
  // Choosing nothing is null even where several paths were asked for.
  EXPECT_EQ(dialog_answer(many, {}), nullptr);
  EXPECT_EQ(dialog_answer(one, {"/a"}), "/a");
  // Two plain strings in braces build a JSON array; a list of key and value pairs would build an
  // object.
  EXPECT_EQ(dialog_answer(many, {"/a", "/b"}), (OrderedJson{"/a", "/b"}));
}
