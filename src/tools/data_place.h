// Where a file tool's entry stands to the program's own data folder (the conversations, the settings, the
// scratch files of runs).
//
// The folder that holds the data folder takes it along when it is deleted or moved, so a folder that is,
// holds or lies inside the data folder is asked about alike. The judgement is made on the entries
// themselves (device and inode, and the folders above them as the file system links them), so no spelling,
// link, ".." or second mount of the same folder hides it. Folders inside the data folder that are meant for
// the agent's work are left to it: the workspace, and a working folder that lies inside the data folder.
#pragma once

#include <optional>
#include <string>

#include "tools/path_hold.h"

enum class DataPlace { Apart, Inside, Is, Holds };

struct DataFolders {
  std::string data_dir, workspace_dir;
  std::optional<std::string> workdir;
};

DataPlace data_place(const JudgedPath& judged, const DataFolders& folders);

// The data folder's identity (a walk of a folder above it keeps out of it); none when it is missing.
std::optional<EntryId> data_folder_id(const std::string& data_dir);
