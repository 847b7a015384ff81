#include "tools/data_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {
// More folders than any path has: a walk up that has not reached the root by then stops.
constexpr int kMaxDepth = 4096;

std::optional<EntryId> fd_id(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return EntryId{st.st_dev, st.st_ino};
}

// The identities of the folder `fd` and of every folder above it, up to the root, as the file system
// links them (".."), whatever path led to it.
std::vector<EntryId> folders_up(UniqueFd fd) {
  std::vector<EntryId> chain;
  for (int i = 0; fd && i < kMaxDepth; ++i) {
    auto id = fd_id(fd.get());
    if (!id || (!chain.empty() && chain.back() == *id)) break;
    chain.push_back(*id);
    fd = UniqueFd(::openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return chain;
}

std::vector<EntryId> folders_up(const std::string& path) {
  if (path.empty()) return {};
  return folders_up(UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
}

bool holds(const std::vector<EntryId>& chain, const EntryId& id) {
  return std::find(chain.begin(), chain.end(), id) != chain.end();
}

// The judged entry's folders, walked as path_hold walks them (no link followed): the entry itself when it
// is a folder, else the deepest existing folder on its way; and the entry's own identity when it exists.
struct Reached {
  UniqueFd deepest;
  std::optional<EntryId> entry;
};

Reached reach(const JudgedPath& judged) {
  Reached out;
  out.deepest = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.deepest) return out;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < judged.resolved.size();) {
    std::size_t slash = judged.resolved.find('/', i);
    std::size_t end = slash == std::string::npos ? judged.resolved.size() : slash;
    if (end > i) parts.push_back(judged.resolved.substr(i, end - i));
    i = end + 1;
  }
  if (parts.empty()) out.entry = fd_id(out.deepest.get());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    struct stat st{};
    if (::fstatat(out.deepest.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    const bool last = i + 1 == parts.size();
    if (last) out.entry = EntryId{st.st_dev, st.st_ino};
    if (!S_ISDIR(st.st_mode)) break;
    UniqueFd next(::openat(out.deepest.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) break;
    out.deepest = std::move(next);
  }
  return out;
}
}  // namespace

std::optional<EntryId> data_folder_id(const std::string& data_dir) {
  std::vector<EntryId> chain = folders_up(data_dir);
  if (chain.empty()) return std::nullopt;
  return chain.front();
}

DataPlace data_place(const JudgedPath& judged, const DataFolders& folders) {
  const std::vector<EntryId> data_chain = folders_up(folders.data_dir);
  if (data_chain.empty()) return DataPlace::Apart;
  const EntryId data = data_chain.front();
  Reached reached = reach(judged);
  if (reached.entry == std::optional<EntryId>(data)) return DataPlace::Is;
  if (reached.entry && holds(data_chain, *reached.entry)) return DataPlace::Holds;
  // The folders inside the data folder that are the agent's own: the workspace and a working folder there.
  std::vector<EntryId> agents_own;
  for (const std::optional<std::string>& folder : {std::optional<std::string>(folders.workspace_dir), folders.workdir}) {
    if (!folder) continue;
    std::vector<EntryId> chain = folders_up(*folder);
    if (chain.size() > 1 && !(chain.front() == data) && holds(chain, data)) agents_own.push_back(chain.front());
  }
  for (const EntryId& id : folders_up(std::move(reached.deepest))) {
    if (holds(agents_own, id)) return DataPlace::Apart;
    if (id == data) return DataPlace::Inside;
  }
  return DataPlace::Apart;
}
