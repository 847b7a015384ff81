/*
 * Drives the agent commands by name through TestCore and checks their answers, their error texts
 * and what they leave in the database and on disk. Google Test builds a new fixture, and with it a
 * new TestCore, for every test. Within a test the steps build on each other: later expectations
 * count the agents and files that earlier calls left. The last test needs no core and starts the
 * opener directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agents/agents.h"
#include "desktop/desktop_open.h"
#include "storage/sessions_store.h"
#include "support/test_core.h"

namespace {
struct AgentCommands : ::testing::Test {
  TestCore t;
  // With the default null id a call creates a new agent. A refused save is recorded as a failure
  // here and gives an empty value.
  OrderedJson save(Json input, Json id = nullptr) {
    auto out = t.call("agent_save", {{"id", id}, {"input", input}});
    EXPECT_TRUE(out) << (out ? "" : json_dump(out.error()));
    return out ? *out : OrderedJson();
  }
  void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a command reads it.
    std::ofstream(path) << text;
  }
};
}  // namespace

TEST_F(AgentCommands, SaveDeleteAndReorder) {
  // The unknown engine "nope" and the second "codex" drop out while the order stays, and the
  // unknown field "junk" is ignored.
  const OrderedJson ada = save({{"name", "  Ada "}, {"priority", {"codex", "nope", "codex", "claude-code"}}, {"junk", 1}});
  EXPECT_EQ(ada["name"], "Ada");
  EXPECT_EQ(ada["priority"], OrderedJson({"codex", "claude-code"}));
  EXPECT_EQ(ada["color"], "indigo");
  EXPECT_EQ(t.call("agent_save", {{"input", {{"priority", {"codex"}}}}}).error(),
            "invalid args `input` for command `agent_save`: missing field `name`");
  // The input may also be an array with its values by position, the name first.
  const OrderedJson bo = save(Json::array({"Bo", "", "", nullptr, Json::array({"openai"})}));
  const OrderedJson cy = save({{"name", "Cy"}, {"priority", {"openai"}}});

  // Named ids come first in the order given, the unknown one is skipped, and Bo, who is not named,
  // follows. That leaves Ada next in line when Cy is deleted below.
  auto order = *t.call("agent_reorder", {{"ids", {cy["id"], ada["id"], "ghost"}}});
  std::vector<std::string> names;
  for (const auto& a : order) names.push_back(a["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Cy", "Ada", "Bo"}));

  ASSERT_TRUE(db_session_insert(*t.core->db, Session{.id = "s1", .title = "t", .engine = "openai", .agent_id = cy["id"]}));
  EXPECT_EQ(*t.call("agent_delete", {{"id", cy["id"]}}), nullptr);
  EXPECT_EQ((*db_session_get(*t.core->db, "s1"))->agent_id, ada["id"]) << "its sessions go to the first agent left";
  EXPECT_EQ(t.call("agent_delete", {{"id", "ghost"}}).error()["message"], "Agent not found");
  EXPECT_EQ(*t.call("agent_delete", {{"id", bo["id"]}}), nullptr);
  // Cy and Bo are gone by now, so this would remove the last agent.
  EXPECT_EQ(t.call("agent_delete", {{"id", ada["id"]}}).error()["message"], "Keep at least one agent");
  EXPECT_EQ(t.call("agents_list")->size(), 1u);
}

TEST_F(AgentCommands, DocumentFolders) {
  const std::string id = save({{"name", "Ada"}, {"priority", {"openai"}}})["id"];
  const std::filesystem::path src = t.dir.path() / "src";
  write(src / "name.txt", "one");
  write(src / ".env", "two");
  std::filesystem::create_directories(src / "folder");

  // The answer counts the files added; the folder in the list is passed over without an error.
  EXPECT_EQ(*t.call("agent_docs_add", {{"id", id}, {"paths", {(src / "name.txt").string(), (src / "folder").string()}}}), 1);
  // A taken name gets a number before its extension: "name.txt" is there from the call above, so
  // it becomes "name (2).txt". The leading dot of ".env" starts no extension, so its second copy
  // is ".env (2)".
  EXPECT_EQ(*t.call("agent_docs_add", {{"id", id}, {"paths", {(src / "name.txt").string(), (src / ".env").string(),
                                                              (src / ".env").string()}}}),
            3);
  EXPECT_EQ(t.call("agent_docs_add", {{"id", id}, {"paths", {(src / "missing").string()}}}).error()["message"],
            "Cannot read " + (src / "missing").string());
  EXPECT_EQ(t.call("agent_docs_add", {{"id", "ghost"}, {"paths", Json::array()}}).error()["code"], "NOT_FOUND");

  auto docs = *t.call("agent_docs", {{"id", id}});
  std::vector<std::string> names;
  for (const auto& d : docs["knowledge"]) names.push_back(d["name"]);
  // A space sorts before a dot, which puts "name (2).txt" ahead of "name.txt".
  EXPECT_EQ(names, (std::vector<std::string>{".env", ".env (2)", "name (2).txt", "name.txt"}));
  EXPECT_EQ(docs["knowledge"][3]["size"], 3);
  EXPECT_EQ(docs["files"], OrderedJson::array());
  EXPECT_EQ(docs["knowledgeDir"], agent_knowledge_dir(t.core->workspace_dir, id).string());

  // The name is trimmed before the lookup; the fourth refusal below relies on this file being
  // gone.
  EXPECT_EQ(*t.call("agent_doc_remove", {{"id", id}, {"kind", "knowledge"}, {"name", " name.txt "}}), nullptr);
  struct Refusal {
    const char* kind;
    const char* name;
    const char* message;
  };
  const Refusal refusals[] = {{"other", "a", "Unknown folder"},
                              {"knowledge", "../x", "Invalid file name"},
                              {"knowledge", "..", "Invalid file name"},
                              {"knowledge", "name.txt", "File not found"},
                              {"files", "name (2).txt", "File not found"}};
  for (const Refusal& r : refusals)
    EXPECT_EQ(t.call("agent_doc_remove", {{"id", id}, {"kind", r.kind}, {"name", r.name}}).error()["message"], r.message);

  // An id is checked before it becomes part of a path: "../.." would name the data folder's own
  // "knowledge" folder.
  const std::filesystem::path victim = t.core->workspace_dir / ".." / "knowledge" / "victim.txt";
  write(victim, "keep");
  // Agent folders lie in workspace/agents, so both dotted ids would lead to
  // workspace/agents/../../knowledge, the folder of the victim file.
  for (const char* bad : {"../..", "../../knowledge/..", "ghost"}) {
    EXPECT_EQ(t.call("agent_doc_remove", {{"id", bad}, {"kind", "knowledge"}, {"name", "victim.txt"}}).error()["message"],
              "Agent not found")
        << bad;
    EXPECT_EQ(t.call("agent_docs", {{"id", bad}}).error()["message"], "Agent not found") << bad;
  }
  EXPECT_TRUE(std::filesystem::exists(victim));

  EXPECT_EQ(t.call("agent_open_folder", {{"id", id}, {"kind", "trash"}}).error()["message"], "Unknown folder");
  EXPECT_EQ(t.call("agent_open_folder", {{"id", "ghost"}, {"kind", "files"}}).error()["message"], "Agent not found");
}

TEST(DesktopOpen, StartsTheOpenerOrSaysWhyNot) {
  TempDir dir;
  // The standard program "true" ignores its arguments and succeeds, so no window opens.
  EXPECT_TRUE(desktop_open_path(dir.path().string(), "true"));
  auto missing = desktop_open_path(dir.path().string(), "no-such-opener-program");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "OPEN_FAILED");
  EXPECT_EQ(missing.error().status, 500);
}
