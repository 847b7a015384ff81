// The files of an agent's two folders ("knowledge" and "files") as the interface and the role text list
// them, and the small file reads they share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

// One regular file of a folder.
struct DocEntry {
  std::string name;  // invalid byte sequences replaced
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // ms since 1970; 0 when unknown or earlier
};

struct AgentDocs {
  std::vector<DocEntry> knowledge;
  std::vector<DocEntry> files;
  std::string knowledge_dir;
  std::string files_dir;
};

// The paths of a folder's entries in listing order; empty when the folder cannot be read, and the listing
// stops at the first entry that cannot be read.
std::vector<std::filesystem::path> dir_entry_paths(const std::filesystem::path& folder);
// The regular files of a folder (symbolic links and sub-folders left out), sorted by their lower-cased
// names compared byte by byte, equal names in listing order. A folder that cannot be read lists as empty.
std::vector<DocEntry> dir_list_entries(const std::filesystem::path& folder);
// Makes both folders of the agent, then lists them.
AgentDocs agent_docs_list(const std::filesystem::path& workspace_dir, std::string_view agent_id);

OrderedJson doc_entry_json(const DocEntry& entry);
OrderedJson agent_docs_json(const AgentDocs& docs);

// The file's whole content when it can be read and is valid UTF-8.
std::optional<std::string> file_read_utf8(const std::filesystem::path& path);
// The file's modification time in ms since 1970; 0 when it cannot be read or lies before 1970.
std::int64_t system_time_ms(const std::filesystem::path& path);
// A path as text, invalid byte sequences replaced.
std::string path_text(const std::filesystem::path& path);
