// The walk of a folder tree for glob and grep: hidden entries skipped, .gitignore rules inside git
// repositories, .ignore rules everywhere (ignore files of the folders above the start included), links
// never followed, unreadable entries skipped.
//
// The walk starts from the judged entry (tools/path_hold.h), held open, and opens every folder and file
// below it relative to that entry, with no link followed anywhere on the way: a folder swapped for a link
// while the walk runs is not entered, and nothing outside the start is read. A folder given as `keep_out`
// (the program's own data folder, for a walk that was not asked about it) is not entered, by whatever
// name or mount the walk meets it.
//
// Folders are read in parallel on a few worker threads; the answer is still one fixed order: a depth-first
// walk with the entries of each folder in byte order of their names, a folder's files and subfolders mixed
// by name and each subfolder walked where its name falls.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/cancel.h"
#include "tools/path_hold.h"

struct WalkedFile {
  std::string display;   // relative to the start, "/" separated, as valid UTF-8
  std::string relative;  // the bytes of the path below the start; empty when the start is this file
};

struct WalkedFiles {
  UniqueFd root;  // the start, held open (none when it was missing)
  std::vector<WalkedFile> files;
};

// Every file under the judged start, in walk order. Stops early (with what it has) when the Cancel fires.
// Fails when the start is no longer the entry judged.
std::expected<WalkedFiles, std::string> walk_files(const JudgedPath& root, const Cancel* cancel = nullptr,
                                                   std::optional<EntryId> keep_out = std::nullopt);
// The same for a path judged now; only the files.
std::vector<WalkedFile> walk_files(const std::string& root, const Cancel* cancel = nullptr);
// Opens a walked file for reading (non-blocking), relative to the held start, following no link.
UniqueFd walked_file_open(const WalkedFiles& walk, const WalkedFile& file);
// Worker threads of the walk and of grep.
unsigned search_worker_count();
