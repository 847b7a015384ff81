#include "agents/role_prompt.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "agents/agent_docs.h"
#include "agents/agents.h"
#include "platform/text.h"
#include "runs/run_registry.h"

namespace {
constexpr std::string_view kTextExtensions[] = {
    "txt", "md", "markdown", "csv",  "tsv", "json", "yaml", "yml",   "toml", "xml", "html", "htm",
    "log", "rst", "ini",     "sql",  "py",  "js",   "ts",   "tsx",   "jsx",  "rs",  "go",   "java",
    "kt",  "swift", "c",     "h",    "cpp", "cs",   "rb",   "php",   "sh",   "ps1"};

bool inlined_kind(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = to_lower_unicode(name.substr(dot + 1));
  return std::ranges::find(kTextExtensions, ext) != std::end(kTextExtensions);
}

void reference_documents(std::string& out, const std::filesystem::path& folder) {
  const std::vector<DocEntry> docs = dir_list_entries(folder);
  if (docs.empty()) return;
  out += fmt::format(
      "\n\n## Reference documents\nThe user gave you these documents to know. They are in {}/ (read them with "
      "your file tools when needed).\n",
      path_text(folder));
  for (const DocEntry& doc : docs) out += fmt::format("- {} ({} bytes)\n", doc.name, doc.size);
  std::size_t budget = kDocsBudgetChars;
  for (const DocEntry& doc : docs) {
    if (budget == 0) break;
    if (!inlined_kind(doc.name)) continue;
    const std::optional<std::string> text = file_read_utf8(folder / doc.name);
    if (!text) continue;
    const std::string kept = truncate_chars(*text, std::min(budget, kDocChars));
    const std::size_t kept_chars = char_count(kept);
    budget -= std::min(budget, kept_chars);
    const std::string_view marker = kept.size() < text->size() ? "\n…(truncated, read the file for the rest)" : "";
    out += fmt::format("\n<document name=\"{}\">\n{}{}\n</document>\n", doc.name, kept, marker);
  }
}
}  // namespace

std::string role_prompt_build(const std::filesystem::path& workspace_dir, const AppConfig& settings,
                              const Agent& agent, const std::vector<Agent>& other_agents) {
  std::string out(trim(settings.soul));
  out += fmt::format("\n\n# Your role\nYou are the agent \"{}\".", agent.name);
  if (!agent.description.empty()) out += " " + agent.description;
  if (!agent.instructions.empty()) out += "\n\n## Instructions from the user\n" + agent.instructions;
  if (!other_agents.empty()) {
    std::string names;
    for (const Agent& other : other_agents) {
      if (!names.empty()) names += ", ";
      names += fmt::format("\"{}\"", other.name);
    }
    out += fmt::format(
        "\n\n## Other agents in this conversation\n{} also take part. Their messages may appear in the "
        "conversation; answer only as yourself and do not repeat their work.",
        names);
  }
  reference_documents(out, agent_knowledge_dir(workspace_dir, agent.id));
  out += fmt::format(
      "\n\n## Your document space\nSave documents you create for the user in {} unless they ask for another "
      "place.\n",
      path_text(agent_files_dir(workspace_dir, agent.id)));
  return out;
}

AgentWorkdir workdir_resolve(const std::filesystem::path& workspace_dir, const Session& session, const Agent& agent,
                             const RunContext& base) {
  const std::filesystem::path files = agent_files_dir(workspace_dir, agent.id);
  std::string chosen = session.workdir ? *session.workdir : agent.workdir ? *agent.workdir : path_text(files);
  std::error_code ec;
  std::filesystem::create_directories(files, ec);  // failure ignored: the run then has no folder
  RunContext ctx = run_context_clone(base);
  ctx.permission_mode = agent.permission_mode;
  ctx.workdir.reset();
  const std::string folder(trim(chosen));
  if (!folder.empty() && std::filesystem::is_directory(folder, ec)) ctx.workdir = folder;
  return AgentWorkdir{std::move(chosen), std::move(ctx)};
}
