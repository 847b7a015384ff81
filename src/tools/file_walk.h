// The walk of a folder tree for glob and grep: hidden entries skipped, .gitignore rules inside git
// repositories, .ignore rules everywhere (ignore files of the folders above the start included), links
// never followed, unreadable entries skipped.
//
// Folders are read in parallel on a few worker threads; the answer is still one fixed order: a depth-first
// walk with the entries of each folder in byte order of their names, a folder's files and subfolders mixed
// by name and each subfolder walked where its name falls.
#pragma once

#include <string>
#include <vector>

#include "platform/cancel.h"

struct WalkedFile {
  std::string path;     // the full path
  std::string display;  // relative to the start, "/" separated, as valid UTF-8
};

// Every file under `root`, in walk order. Stops early (with what it has) when the Cancel fires.
std::vector<WalkedFile> walk_files(const std::string& root, const Cancel* cancel = nullptr);
// Worker threads of the walk and of grep.
unsigned search_worker_count();
