#include <gtest/gtest.h>

#include <set>

#include "tools/tools.h"

TEST(ToolDefs, BuiltinListIsFixedCategorisedAndPlain) {
  std::vector<Json> defs = builtin_tool_defs();
  ASSERT_EQ(defs.size(), 22u);
  EXPECT_EQ(defs.front()["name"], "read_file");
  EXPECT_EQ(defs.back()["name"], "text_to_speech");
  std::set<std::string> names;
  for (const Json& def : defs) {
    std::string name = def["name"];
    names.insert(name);
    EXPECT_TRUE(tool_category(name)) << name;
    const Json& schema = def["input_schema"];
    EXPECT_EQ(schema["type"], "object");
    if (schema.contains("required")) {
      EXPECT_FALSE(schema["required"].empty()) << name;
    }
    for (const auto& [prop, value] : schema["properties"].items())
      for (const auto& [key, _] : value.items())
        EXPECT_TRUE(key == "type" || key == "description" || key == "enum" || key == "items") << name << "." << prop;
  }
  EXPECT_EQ(names.size(), 22u);
  EXPECT_EQ(json_dump(defs[0]),
            R"({"description":"Read a text file with line numbers. Use offset/limit for long files (max 2000 lines per call).",)"
            R"("input_schema":{"properties":{"limit":{"type":"integer"},"offset":{"type":"integer"},"path":{"type":"string"}},)"
            R"("required":["path"],"type":"object"},"name":"read_file"})");
  for (const char* name : {"list_dir", "shell_output", "browser_read", "browser_click", "browser_screenshot", "browser_close"}) {
    auto it = std::find_if(defs.begin(), defs.end(), [&](const Json& d) { return d["name"] == name; });
    EXPECT_FALSE((*it)["input_schema"].contains("required")) << name;
  }
  EXPECT_EQ(defs[19]["input_schema"]["properties"], Json::object());
  for (const char* key : {"ref", "selector", "text_match"})
    EXPECT_EQ(defs[16]["input_schema"]["properties"][key], defs[17]["input_schema"]["properties"][key]);
  std::string shell = defs[9]["description"];
  EXPECT_TRUE(shell.starts_with("Run one bash command")) << shell;
  EXPECT_EQ(shell.find('{'), std::string::npos);

  // Each call gives a list of its own.
  std::vector<Json> again = builtin_tool_defs();
  defs.erase(defs.begin());
  EXPECT_EQ(again.size(), 22u);
}

TEST(ToolDefs, AgentListFollowsTheBuiltins) {
  std::vector<Json> defs = agent_tool_defs();
  ASSERT_EQ(defs.size(), 8u);
  std::vector<std::string> names;
  for (const Json& def : defs) {
    names.push_back(def["name"]);
    EXPECT_FALSE(tool_category(names.back())) << names.back();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"memory", "skill_view", "skill_save", "session_search", "schedule_create",
                                             "schedule_list", "schedule_delete", "send_message"}));
  EXPECT_EQ(json_dump(defs[0]["input_schema"]["properties"]),
            R"({"action":{"enum":["add","replace","remove","list"],"type":"string"},"content":{"type":"string"},)"
            R"("id":{"type":"integer"},"target":{"enum":["memory","user"],"type":"string"}})");
  EXPECT_FALSE(defs[5]["input_schema"].contains("required"));
  EXPECT_NE(json_dump(defs[4]).find(R"(Note to Self is \"self\", email)"), std::string::npos);
}
