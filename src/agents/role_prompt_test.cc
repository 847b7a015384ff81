#include "agents/role_prompt.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agents/agents.h"
#include "support/temp_dir.h"

namespace {
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

Agent agent_named(std::string name) {
  Agent a;
  a.id = "id-" + name;
  a.name = std::move(name);
  a.permission_mode = "ask";
  return a;
}
}  // namespace

TEST(RolePrompt, PlainAgent) {
  TempDir dir;
  AppConfig settings = app_config_default();
  settings.soul = "  Be useful.\n";
  const std::string files = agent_files_dir(dir.path(), "id-Ada").string();
  EXPECT_EQ(role_prompt_build(dir.path(), settings, agent_named("Ada"), {}),
            "Be useful.\n\n# Your role\nYou are the agent \"Ada\".\n\n## Your document space\nSave documents you "
            "create for the user in " + files + " unless they ask for another place.\n");
  Agent described = agent_named("Ada");
  described.description = "Plans trips.";
  described.instructions = "Be brief.";
  const std::string text = role_prompt_build(dir.path(), settings, described, {agent_named("Bo"), agent_named("Cy")});
  EXPECT_NE(text.find("\"Ada\". Plans trips.\n\n## Instructions from the user\nBe brief.\n\n## Other agents in this "
                      "conversation\n\"Bo\", \"Cy\" also take part."),
            std::string::npos)
      << text;
}

TEST(RolePrompt, ReferenceDocumentsWithinTheBudget) {
  TempDir dir;
  const auto knowledge = agent_knowledge_dir(dir.path(), "id-Ada");
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) write(knowledge / name, std::string(20000, name[0]));
  write(knowledge / "Notes.MD", "notes");
  write(knowledge / "README", "no extension");
  write(knowledge / "data.json", "\xff\xfe");
  std::filesystem::create_directories(knowledge / "sub");
  const std::string text = role_prompt_build(dir.path(), app_config_default(), agent_named("Ada"), {});
  EXPECT_NE(text.find("- a.txt (20000 bytes)\n- b.txt (20000 bytes)\n- c.txt (20000 bytes)\n- d.txt (20000 bytes)\n"
                      "- data.json (2 bytes)\n- Notes.MD (5 bytes)\n- README (12 bytes)\n"),
            std::string::npos)
      << text;
  const std::string marker = "\n…(truncated, read the file for the rest)\n</document>";
  EXPECT_NE(text.find("<document name=\"a.txt\">\n" + std::string(12000, 'a') + marker), std::string::npos);
  EXPECT_NE(text.find("<document name=\"c.txt\">\n" + std::string(6000, 'c') + marker), std::string::npos);
  EXPECT_EQ(text.find("<document name=\"d.txt\">"), std::string::npos) << "the budget is spent";
  EXPECT_EQ(text.find("<document name=\"Notes.MD\">"), std::string::npos) << "listed after the budget ran out";
  EXPECT_EQ(text.find("<document name=\"data.json\">"), std::string::npos);
  EXPECT_EQ(text.find("<document name=\"sub\">"), std::string::npos);
}

TEST(RolePrompt, WorkingFolderChoice) {
  TempDir dir;
  const std::string existing = dir.path().string();
  Agent agent = agent_named("Ada");
  agent.workdir = "/no/such/agent/folder";
  RunContext base{.session_id = "s", .permission_mode = "auto"};
  struct Case {
    std::optional<std::string> session_workdir;
    std::optional<std::string> agent_workdir;
    std::string chosen;
    std::optional<std::string> confirmed;
  };
  const std::string files = agent_files_dir(dir.path(), agent.id).string();
  const Case cases[] = {
      {existing + " ", std::nullopt, existing + " ", existing},
      {"/no/such/folder", existing, "/no/such/folder", std::nullopt},
      {std::nullopt, existing, existing, existing},
      {std::nullopt, std::nullopt, files, files},
      {"", existing, "", std::nullopt},
  };
  for (const Case& c : cases) {
    Session session;
    session.workdir = c.session_workdir;
    agent.workdir = c.agent_workdir;
    AgentWorkdir out = workdir_resolve(dir.path(), session, agent, base);
    EXPECT_EQ(out.chosen, c.chosen);
    EXPECT_EQ(out.ctx.workdir, c.confirmed) << c.chosen;
    EXPECT_EQ(out.ctx.permission_mode, "ask") << "the agent's mode, not the session's";
  }
}
