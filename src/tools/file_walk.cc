#include "tools/file_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/text.h"
#include "tools/ignore_rules.h"

namespace {

// The ignore files of one folder, chained to those of the folder above.
struct IgnoreLevel {
  std::string dir;  // full path, no trailing slash (except the root "/")
  std::shared_ptr<const IgnoreFile> dot_ignore, gitignore, git_exclude;
  bool has_git = false;
  bool git_in_chain = false;  // this folder or one above it holds a .git entry
  std::shared_ptr<const IgnoreLevel> parent;
};

struct WalkContext {
  std::shared_ptr<const IgnoreFile> global_excludes;
  bool any_git_above = false;  // a folder above the start (or the start itself) is in a git repository
};

std::string child_path(const std::string& dir, std::string_view name) {
  return dir == "/" ? str_cat({"/", name}) : str_cat({dir, "/", name});
}

// The path relative to a level's folder, or nothing when it does not lie under it.
std::optional<std::string_view> relative_to(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.substr(1);
  if (path.size() <= dir.size() || !path.starts_with(dir) || path[dir.size()] != '/') return std::nullopt;
  return path.substr(dir.size() + 1);
}

bool has_git_entry(const std::string& dir) {
  struct stat st{};
  return ::lstat(child_path(dir, ".git").c_str(), &st) == 0;
}

std::shared_ptr<const IgnoreLevel> level_make(const std::string& dir, std::shared_ptr<const IgnoreLevel> parent) {
  auto level = std::make_shared<IgnoreLevel>();
  level->dir = dir;
  level->has_git = has_git_entry(dir);
  level->dot_ignore = ignore_file_load(child_path(dir, ".ignore"));
  level->gitignore = ignore_file_load(child_path(dir, ".gitignore"));
  if (level->has_git) level->git_exclude = ignore_file_load(child_path(dir, ".git/info/exclude"));
  level->git_in_chain = level->has_git || (parent && parent->git_in_chain);
  level->parent = std::move(parent);
  if (!level->dot_ignore && !level->gitignore && !level->git_exclude && !level->has_git && level->parent)
    return level->parent;  // nothing to add: share the parent's chain
  return level;
}

// Whether a path is ignored: for each kind of file the innermost level with a matching rule decides, and
// .ignore outranks .gitignore, which outranks the repository's exclude file and the global excludes.
// Git's files count only inside a repository and only up to its top folder.
bool path_ignored(const IgnoreLevel* innermost, const WalkContext& ctx, std::string_view path, bool is_dir,
                  std::string_view root) {
  IgnoreVerdict dot = IgnoreVerdict::None, git = IgnoreVerdict::None, exclude = IgnoreVerdict::None;
  bool any_git = ctx.any_git_above || (innermost && innermost->git_in_chain);
  bool saw_git = false;
  for (const IgnoreLevel* level = innermost; level; level = level->parent.get()) {
    auto rel = relative_to(path, level->dir);
    if (!rel) continue;
    if (dot == IgnoreVerdict::None && level->dot_ignore) dot = ignore_file_match(*level->dot_ignore, *rel, is_dir);
    if (any_git && !saw_git) {
      if (git == IgnoreVerdict::None && level->gitignore) git = ignore_file_match(*level->gitignore, *rel, is_dir);
      if (exclude == IgnoreVerdict::None && level->git_exclude)
        exclude = ignore_file_match(*level->git_exclude, *rel, is_dir);
    }
    saw_git = saw_git || level->has_git;
  }
  IgnoreVerdict verdict = dot != IgnoreVerdict::None ? dot : git != IgnoreVerdict::None ? git : exclude;
  if (verdict == IgnoreVerdict::None && any_git && ctx.global_excludes) {
    if (auto rel = relative_to(path, root)) verdict = ignore_file_match(*ctx.global_excludes, *rel, is_dir);
  }
  return verdict == IgnoreVerdict::Ignore;
}

struct DirNode;
struct Entry {
  std::string name;
  bool is_dir = false;
  DirNode* child = nullptr;
};
struct DirNode {
  std::vector<Entry> entries;
};

struct Job {
  std::string path;
  std::string relative;  // below the start; empty for the start itself
  std::shared_ptr<const IgnoreLevel> parent_level;
  DirNode* node;
};

// A shared queue of folders to read; the walk is over when it is empty and nobody is reading.
class WalkPool {
 public:
  WalkPool(const WalkContext& ctx, std::string root, int root_fd, std::optional<EntryId> keep_out,
           const Cancel* cancel)
      : ctx_(ctx), root_(std::move(root)), root_fd_(root_fd), keep_out_(keep_out), cancel_(cancel) {}

  DirNode* node_new() {
    std::lock_guard hold(mu_);
    return &nodes_.emplace_back();
  }

  void push(Job job) {
    {
      std::lock_guard hold(mu_);
      jobs_.push_back(std::move(job));
      ++pending_;
    }
    cv_.notify_one();
  }

  void run(unsigned threads) {
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([this] { work(); });
    work();
    for (std::thread& t : workers) t.join();
  }

 private:
  void work() {
    while (true) {
      Job job;
      {
        std::unique_lock hold(mu_);
        cv_.wait(hold, [&] { return !jobs_.empty() || pending_ == 0; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (!(cancel_ && cancel_->cancelled())) read_dir(job);
      bool done = false;
      {
        std::lock_guard hold(mu_);
        done = --pending_ == 0;
      }
      if (done) cv_.notify_all();
    }
  }

  // The folder of a job, opened below the start without following a link; none when it is the folder
  // kept out.
  DIR* open_dir(const Job& job) {
    UniqueFd fd = job.relative.empty() ? UniqueFd(::openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                                       : open_beneath(root_fd_, job.relative, O_RDONLY | O_DIRECTORY);
    if (!fd) return nullptr;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || (keep_out_ && EntryId{st.st_dev, st.st_ino} == *keep_out_)) return nullptr;
    DIR* dir = ::fdopendir(fd.get());
    if (dir) fd.release();
    return dir;
  }

  void read_dir(const Job& job) {
    DIR* dir = open_dir(job);
    if (!dir) return;
    auto level = level_make(job.path, job.parent_level);
    std::vector<Entry> entries;
    // Each entry's full path for the ignore rules, built in one buffer kept across the folder's entries.
    std::string full = job.path;
    if (full != "/") full.push_back('/');
    const std::size_t stem = full.size();
    while (dirent* ent = ::readdir(dir)) {
      std::string_view name = ent->d_name;
      if (name.starts_with('.')) continue;  // hidden entries, "." and ".." included
      unsigned char type = ent->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type != DT_DIR && type != DT_REG) continue;
      bool is_dir = type == DT_DIR;
      full.resize(stem);
      full.append(name);
      if (path_ignored(level.get(), ctx_, full, is_dir, root_)) continue;
      entries.push_back(Entry{std::string(name), is_dir, nullptr});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (Entry& entry : entries) {
      if (!entry.is_dir) continue;
      entry.child = node_new();
      push(Job{child_path(job.path, entry.name),
               job.relative.empty() ? entry.name : str_cat({job.relative, "/", entry.name}), level, entry.child});
    }
    job.node->entries = std::move(entries);
  }

  const WalkContext& ctx_;
  std::string root_;
  int root_fd_;
  std::optional<EntryId> keep_out_;
  const Cancel* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;       // guarded by mu_
  std::deque<DirNode> nodes_;  // guarded by mu_ (addresses stay valid)
  std::size_t pending_ = 0;    // guarded by mu_: jobs queued or being read
};

// A walked name as shown: valid UTF-8 (most names already are, and are not copied twice), with "/" for "\\".
std::string display_of(const std::string& display_dir, std::string_view name) {
  std::string lossy;
  if (!utf8_valid(name)) {
    lossy = utf8_lossy(name);
    name = lossy;
  }
  std::string display = display_dir.empty() ? std::string(name) : str_cat({display_dir, "/", name});
  std::replace(display.end() - static_cast<std::ptrdiff_t>(name.size()), display.end(), '\\', '/');
  return display;
}

void flatten(const DirNode& node, const std::string& display_dir, const std::string& relative_dir,
             std::vector<WalkedFile>& out) {
  for (const Entry& entry : node.entries) {
    std::string display = display_of(display_dir, entry.name);
    std::string relative = relative_dir.empty() ? entry.name : str_cat({relative_dir, "/", entry.name});
    if (entry.is_dir) {
      if (entry.child) flatten(*entry.child, display, relative, out);
    } else {
      out.push_back(WalkedFile{std::move(display), std::move(relative)});
    }
  }
}

// The ignore levels of the folders above the start, outermost first in the chain's tail.
std::shared_ptr<const IgnoreLevel> ancestor_levels(const std::string& root, bool& any_git) {
  std::vector<std::string> dirs;
  std::string dir = root;
  while (dir != "/" && !dir.empty()) {
    std::size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    dirs.push_back(dir);
  }
  std::shared_ptr<const IgnoreLevel> chain;
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) chain = level_make(*it, chain);
  any_git = (chain && chain->git_in_chain) || has_git_entry(root);
  return chain;
}
}  // namespace

unsigned search_worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n == 0 ? 4u : n, 1u, 12u);
}

std::expected<WalkedFiles, std::string> walk_files(const JudgedPath& judged, const Cancel* cancel,
                                                   std::optional<EntryId> keep_out) {
  WalkedFiles out;
  // A start that was missing when judged has nothing to walk.
  if (!judged.entry && judged.resolved != "/") return out;
  OpenedEntry start = TRY(path_open_judged(judged, "Cannot search"));
  const std::string& root = judged.resolved;
  if (S_ISREG(start.st.st_mode)) {
    const std::string named = path_normalize(judged.shown);
    std::size_t slash = named.rfind('/');
    out.files.push_back(WalkedFile{utf8_lossy(slash == std::string::npos ? named : named.substr(slash + 1)), {}});
    out.root = std::move(start.fd);
    return out;
  }
  if (!S_ISDIR(start.st.st_mode)) return out;
  if (keep_out && EntryId{start.st.st_dev, start.st.st_ino} == *keep_out) return out;
  out.root = std::move(start.fd);
  WalkContext ctx;
  ctx.global_excludes = git_global_excludes();
  auto above = ancestor_levels(root, ctx.any_git_above);
  WalkPool pool(ctx, root, out.root.get(), keep_out, cancel);
  DirNode* top = pool.node_new();
  pool.push(Job{root, {}, above, top});
  pool.run(search_worker_count());
  flatten(*top, "", "", out.files);
  return out;
}

std::vector<WalkedFile> walk_files(const std::string& root_in, const Cancel* cancel) {
  std::string root = root_in.size() > 1 && root_in.back() == '/' ? std::string(trim_trailing_slashes(root_in)) : root_in;
  if (root.empty()) root.push_back('/');
  auto walked = walk_files(path_judge(root), cancel);
  if (!walked) return {};
  return std::move(walked->files);
}

UniqueFd walked_file_open(const WalkedFiles& walk, const WalkedFile& file) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  // The start itself is the file: a second descriptor of it, read once from its beginning.
  if (file.relative.empty()) return UniqueFd(::fcntl(walk.root.get(), F_DUPFD_CLOEXEC, 0));
  return open_beneath(walk.root.get(), file.relative, kFlags);
}
