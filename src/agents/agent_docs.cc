/*
 * Turns an agent's two folders into sorted lists of their files and those lists into JSON. A
 * listing collects the paths first, then looks at each one, so an entry that fails its check is
 * dropped without ending the walk. Failures come back as an empty list, no value or zero rather
 * than as exceptions from the file system calls.
 */
#include "agents/agent_docs.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "agents/agents.h"
#include "platform/text.h"

namespace {
std::int64_t stat_time_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  // Whole milliseconds, the rest cut off: 12 s and 345,678,901 ns give 12,345.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::optional<DocEntry> dir_entry_info(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link fails S_ISREG even when its target is a
  // regular file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return DocEntry{utf8_lossy(path.filename().string()), static_cast<std::uint64_t>(st.st_size), stat_time_ms(st)};
}
}  // namespace

std::vector<std::filesystem::path> dir_entry_paths(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A plain ++ would throw on a read error; increment(ec) ends the loop and keeps the paths found
  // so far.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

std::vector<DocEntry> dir_list_entries(const std::filesystem::path& folder) {
  std::vector<DocEntry> out;
  for (const std::filesystem::path& path : dir_entry_paths(folder))
    if (auto entry = dir_entry_info(path)) out.push_back(std::move(*entry));
  // Lower case serves only as the sort key; the entries keep their names as spelled.
  std::ranges::stable_sort(out, {}, [](const DocEntry& e) { return to_lower_unicode(e.name); });
  return out;
}

AgentDocs agent_docs_list(const std::filesystem::path& workspace_dir, std::string_view agent_id) {
  agent_dirs_ensure(workspace_dir, agent_id);
  const auto knowledge = agent_knowledge_dir(workspace_dir, agent_id);
  const auto files = agent_files_dir(workspace_dir, agent_id);
  return AgentDocs{dir_list_entries(knowledge), dir_list_entries(files), path_text(knowledge), path_text(files)};
}

OrderedJson doc_entry_json(const DocEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["name"] = entry.name;
  out["size"] = entry.size;
  out["modified"] = entry.modified;
  return out;
}

OrderedJson agent_docs_json(const AgentDocs& docs) {
  auto list = [](const std::vector<DocEntry>& entries) {
    OrderedJson out = OrderedJson::array();
    for (const DocEntry& e : entries) out.push_back(doc_entry_json(e));
    return out;
  };
  OrderedJson out = OrderedJson::object();
  out["knowledge"] = list(docs.knowledge);
  out["files"] = list(docs.files);
  out["knowledgeDir"] = docs.knowledge_dir;
  out["filesDir"] = docs.files_dir;
  return out;
}

std::optional<std::string> file_read_utf8(const std::filesystem::path& path) {
  std::error_code ec;
  // Follows symbolic links, unlike the listing, and turns away pipes, whose opening could block.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !utf8_valid(text)) return std::nullopt;
  return text;
}

std::int64_t system_time_ms(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return stat_time_ms(st);
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.string()); }
