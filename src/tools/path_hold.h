// Acting on the entry that was judged, not on a path read again as text.
//
// A file tool's path is judged before it acts (inside or outside the working folder, and the user may be
// asked), and meanwhile another process can swap a folder on the way for a link to somewhere else. So the
// judged path is resolved once (links replaced by their targets), the identity (device and inode) of its
// deepest existing folder and of the entry itself is noted, and when the tool acts it walks that resolved
// path component by component from the root with O_NOFOLLOW, holds the entry's folder open, checks that
// what it finds is what was judged, and acts relative to that folder descriptor. A link that appeared on the
// way, a folder or entry swapped for another, ends the call with an error and changes nothing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "tools/tool_paths.h"

struct EntryId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const EntryId&) const = default;
};

struct JudgedPath {
  std::string shown;     // the path as the tool names it in its answers
  std::string resolved;  // absolute, every link on the way replaced (a final one too, unless acted on itself)
  std::size_t known_depth = 0;   // how many leading folders of `resolved` existed, the root counted as 0
  EntryId known_folder;          // the identity of the deepest of them
  std::optional<EntryId> entry;  // the entry itself, when it existed (a final link not followed)
};

// Judges `shown` (an absolute, normalised path) as it stands now.
JudgedPath path_judge(const std::string& shown, LinkUse link_use = LinkUse::Target);
// Judges the entry at `resolved`, the path as it was resolved when judged inside or outside the working
// folder; `shown` names it in answers.
JudgedPath path_judge_resolved(const std::string& shown, const std::string& resolved);

// The judged entry's folder, held open, and the entry's name in it.
struct HeldPath {
  UniqueFd folder;
  std::string name;
};

enum class MissingFolders { Refuse, Create };

// Walks to the judged entry's folder without following any link, creating missing folders with
// MissingFolders::Create (0777 less the umask), and checks that the folder it reaches is the judged one.
// An error text for the model when the walk meets a link, a folder swapped since it was judged, or a
// system error.
std::expected<HeldPath, std::string> path_hold(const JudgedPath& judged, MissingFolders missing = MissingFolders::Refuse);

// The identity of the entry named in the held folder, a final link not followed; none when it is missing.
std::optional<EntryId> held_entry_id(const HeldPath& held);
// None when the entry in the held folder is the judged one (or missing, as it was); otherwise the refusal.
std::optional<std::string> held_entry_changed(const HeldPath& held, const JudgedPath& judged);

// The judged entry itself, opened for reading without following a link: a folder (O_DIRECTORY) or a
// regular file (non-blocking); anything else is not opened, only described. `st` describes what was
// opened. A walk that meets a link or a swapped folder, or an entry that is no longer the judged one,
// fails with path_changed_text; a system error (a missing entry) with "{failure} {shown}: {system's text}".
struct OpenedEntry {
  UniqueFd fd;
  struct stat st{};
};
std::expected<OpenedEntry, std::string> path_open_judged(const JudgedPath& judged, std::string_view failure);

// Opens `relative` (a "/" separated path without "..") below the folder `root`, following no link on
// the way or at its end and never leaving `root`. Invalid on failure, errno set.
UniqueFd open_beneath(int root, const std::string& relative, int flags);

// The refusal when what is there is no longer what was judged.
std::string path_changed_text(const std::string& shown);
