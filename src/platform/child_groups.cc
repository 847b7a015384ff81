#include "platform/child_groups.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/command_scopes.h"

namespace {
std::mutex g_mu;
std::filesystem::path g_folder;  // guarded by g_mu
std::string g_folder_key = "0";  // guarded by g_mu: names the records folder in new tags
std::atomic<unsigned long long> g_tag_count{0};

// Applications started for the user (pid and start time), which outlive the program.
std::mutex g_spared_mu;
std::map<pid_t, unsigned long long> g_spared;  // guarded by g_spared_mu

// The children this program started and has not reaped yet; held from a fork until its child is entered.
std::mutex g_known_mu;
std::set<pid_t> g_known;  // guarded by g_known_mu

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string boot_id() {
  std::string id = file_text("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  return id;
}

// Fields of /proc/{pid}/stat after the program name, which may itself hold blanks and parentheses.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = file_text(fmt::format("/proc/{}/stat", pid));
  const std::size_t close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::optional<unsigned long long> number(std::string_view text) {
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The start time (clock ticks since boot) of a live process, and its process group.
struct ProcInfo {
  unsigned long long start = 0;
  pid_t group = 0;
};

std::optional<ProcInfo> proc_info(pid_t pid) {
  // After the name: state(0) ppid(1) pgrp(2) ... starttime(19).
  const std::vector<std::string> fields = stat_fields(pid);
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  auto start = number(fields[19]);
  auto group = number(fields[2]);
  if (!start || !group) return std::nullopt;
  return ProcInfo{*start, static_cast<pid_t>(*group)};
}

struct Record {
  std::string boot;
  pid_t owner = 0;
  unsigned long long owner_start = 0;
  unsigned long long leader_start = 0;
};

std::optional<Record> record_read(const std::filesystem::path& path) {
  std::istringstream in(file_text(path));
  Record r;
  long long owner = 0;
  if (!(in >> r.boot >> owner >> r.owner_start >> r.leader_start) || owner <= 0) return std::nullopt;
  r.owner = static_cast<pid_t>(owner);
  return r;
}

// Whether every live member of the group started with or after its first process: then no unrelated
// group has taken the number since (a number is free again only once its whole group has ended).
bool group_is_ours(pid_t pgid, unsigned long long leader_start) {
  bool any = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = number(it->path().filename().string());
    if (!pid) continue;
    auto info = proc_info(static_cast<pid_t>(*pid));
    if (!info || info->group != pgid) continue;
    if (info->start < leader_start) return false;
    any = true;
  }
  return any;
}

// A stable short name of a records folder (FNV-1a of its absolute path), so that the tags of programs on
// one data folder are told from those of another.
std::string folder_key(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  const std::string text = (ec ? folder : absolute.lexically_normal()).string();
  unsigned long long hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return fmt::format("{:016x}", hash);
}

// This program's part of every tag: "{folder}.{pid}.{start}".
std::string instance_prefix() {
  std::string key;
  {
    std::lock_guard hold(g_mu);
    key = g_folder_key;
  }
  static const unsigned long long start = [] {
    auto me = proc_info(::getpid());
    return me ? me->start : 0ull;
  }();
  return fmt::format("{}.{}.{}", key, ::getpid(), start);
}

// The tag in a process's environment; empty when it has none or the environment cannot be read.
std::string process_tag(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  const std::string wanted = std::string(kChildTagVariable) + "=";
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry.starts_with(wanted)) return entry.substr(wanted.size());
  return {};
}

struct Proc {
  pid_t ppid = 0;
  pid_t group = 0;
  bool ended = false;  // a zombie
  bool mine = false;   // the same user's
};

// One process as it is now; none when it is gone.
std::optional<Proc> proc_now(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(pid);
  if (fields.size() < 3) return std::nullopt;
  auto ppid = number(fields[1]);
  auto group = number(fields[2]);
  if (!ppid || !group) return std::nullopt;
  struct stat st{};
  const bool mine = ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0 && st.st_uid == ::getuid();
  return Proc{static_cast<pid_t>(*ppid), static_cast<pid_t>(*group), fields[0] == "Z" || fields[0] == "X", mine};
}

// The direct children of a process, of all its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::istringstream list(file_text(it->path() / "children"));
    for (long long child = 0; list >> child;) children.push_back(static_cast<pid_t>(child));
  }
  return children;
}

// Every process now (`root` 0), or `root` and every process below it, by id.
std::map<pid_t, Proc> process_table(pid_t root) {
  std::map<pid_t, Proc> table;
  if (root == 0) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      auto pid = number(it->path().filename().string());
      if (!pid) continue;
      if (auto proc = proc_now(static_cast<pid_t>(*pid))) table[static_cast<pid_t>(*pid)] = *proc;
    }
    return table;
  }
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    auto proc = proc_now(at);
    if (!proc || !table.emplace(at, *proc).second) continue;
    for (pid_t child : children_of(at)) todo.push_back(child);
  }
  return table;
}

// The processes below `root` (not itself).
std::set<pid_t> below(const std::map<pid_t, Proc>& table, pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, proc] : table) children.emplace(proc.ppid, pid);
  std::set<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(at);
    for (auto it = first; it != last; ++it)
      if (it->second != root && found.insert(it->second).second) todo.push_back(it->second);
  }
  return found;
}

// Looks at the processes below `root` (0: every process of the user) and kills the live ones of this user
// that `choose` names in that look, until a look names none (what they start while they are killed is
// found by the next look). Answers how many were signalled.
template <typename Choose>
std::size_t kill_in_rounds(pid_t root, const Choose& choose) {
  constexpr int kRounds = 50;
  const pid_t self = ::getpid();
  std::size_t killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::map<pid_t, Proc> table = process_table(root);
    std::set<pid_t> doomed = choose(table);
    std::erase_if(doomed, [&](pid_t pid) { return pid == self || table.at(pid).ended || !table.at(pid).mine; });
    child_orphans_reap();
    if (doomed.empty()) break;
    for (pid_t pid : doomed)
      if (::kill(pid, SIGKILL) == 0) ++killed;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  child_orphans_reap();
  return killed;
}

// Kills the live processes the choice marks, with everything below them. `in_own_tree` looks only below
// this program; otherwise at every process of the user. Answers how many were signalled.
template <typename Marks>
std::size_t tagged_kill(bool in_own_tree, const Marks& marks) {
  const pid_t self = ::getpid();
  return kill_in_rounds(in_own_tree ? self : 0, [&](const std::map<pid_t, Proc>& table) {
    std::set<pid_t> scope;
    if (in_own_tree) {
      scope = below(table, self);
    } else {
      for (const auto& [pid, proc] : table)
        if (proc.mine && pid != self) scope.insert(pid);
    }
    std::set<pid_t> doomed;
    for (pid_t pid : scope) {
      if (doomed.contains(pid) || table.at(pid).ended) continue;
      const std::string tag = process_tag(pid);
      if (tag.empty() || !marks(tag)) continue;
      doomed.insert(pid);
      for (pid_t under : below(table, pid)) doomed.insert(under);
    }
    return doomed;
  });
}

// The parts of a tag: folder key, program id, program start; none when it is not one.
struct TagParts {
  std::string folder;
  pid_t program = 0;
  unsigned long long start = 0;
};

std::optional<TagParts> tag_parse(std::string_view tag) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    std::size_t dot = tag.find('.', at);
    parts.push_back(tag.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  auto program = number(parts[1]);
  auto start = number(parts[2]);
  if (!program || !start || *program == 0) return std::nullopt;
  return TagParts{std::string(parts[0]), static_cast<pid_t>(*program), *start};
}
}  // namespace

std::optional<unsigned long long> process_start_time(pid_t pid) {
  auto info = proc_info(pid);
  if (!info) return std::nullopt;
  return info->start;
}

namespace {
// The records of command groups sit beside those of process groups.
std::filesystem::path command_scopes_folder_for(const std::filesystem::path& folder) {
  return folder.empty() ? std::filesystem::path() : folder.parent_path() / "command-scopes";
}
}  // namespace

void child_groups_folder_set(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  command_scopes_folder_set(command_scopes_folder_for(folder));
  std::lock_guard hold(g_mu);
  g_folder = folder;
  g_folder_key = folder.empty() ? "0" : folder_key(folder);
}

std::optional<std::filesystem::path> child_group_note(pid_t pgid) {
  std::filesystem::path folder;
  {
    std::lock_guard hold(g_mu);
    folder = g_folder;
  }
  if (folder.empty()) return std::nullopt;
  auto me = proc_info(::getpid());
  auto leader = proc_info(pgid);
  if (!me) return std::nullopt;
  const std::filesystem::path path = folder / std::to_string(pgid);
  std::ofstream out(path, std::ios::trunc);
  // A leader that has already ended leaves no start time: 0 then accepts any member, which can only be
  // one it started.
  out << fmt::format("{} {} {} {}\n", boot_id(), ::getpid(), me->start, leader ? leader->start : 0);
  if (!out) return std::nullopt;
  return path;
}

void child_group_forget(const std::filesystem::path& record) {
  std::error_code ec;
  std::filesystem::remove(record, ec);
}

std::size_t child_groups_kill_left(const std::filesystem::path& folder) {
  const std::string boot = boot_id();
  // The control groups of commands of a program that is gone hold everything those commands started.
  std::size_t killed = command_scopes_end_left(command_scopes_folder_for(folder));
  std::error_code ec;
  std::vector<std::filesystem::path> records;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    records.push_back(it->path());
  for (const std::filesystem::path& path : records) {
    auto pgid = number(path.filename().string());
    auto record = record_read(path);
    if (!pgid || *pgid == 0 || !record || record->boot != boot) {
      child_group_forget(path);  // unreadable, or from before a restart of the computer
      continue;
    }
    // A recording program that still runs (another core of this process, or a program on the same
    // folder) keeps its groups.
    if (auto owner = proc_info(record->owner); owner && owner->start == record->owner_start) continue;
    const pid_t group = static_cast<pid_t>(*pgid);
    auto leader = proc_info(group);
    bool ours = leader ? leader->start == record->leader_start && leader->group == group
                       : group_is_ours(group, record->leader_start);
    if (ours && ::kill(-group, SIGKILL) == 0) ++killed;
    child_group_forget(path);
  }
  // Tagged processes of a program on this folder that is gone (it may have been the group's, or have left
  // it), wherever they went.
  const std::string key = folder_key(folder);
  const std::string own = instance_prefix() + ".";
  killed += tagged_kill(false, [&](const std::string& tag) {
    auto parts = tag_parse(tag);
    if (!parts || parts->folder != key || tag.starts_with(own)) return false;
    auto program = proc_info(parts->program);
    return !program || program->start != parts->start;
  });
  return killed;
}

std::string child_tag_new() {
  // From the first child on, what a child leaves behind when it ends is handed to us, not to the system,
  // and so stays in our tree, where its tag is looked for.
  // Our memory is closed to the other processes of the user from then on (no ptrace, no /proc/{pid}/mem
  // or environ), so that no child reads the keys we hold by that road either.
  static std::once_flag first;
  std::call_once(first, [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  });
  return fmt::format("{}.{}", instance_prefix(), ++g_tag_count);
}

std::size_t child_tag_kill(std::string_view tag) {
  if (tag.empty()) return 0;
  const std::size_t in_scope = command_scope_end(tag);
  return in_scope + tagged_kill(true, [&](const std::string& found) { return found == tag; });
}

std::size_t child_tags_kill_all() {
  const std::string own = instance_prefix() + ".";
  const std::size_t in_scopes = command_scopes_end_all();
  return in_scopes + tagged_kill(true, [&](const std::string& found) { return found.starts_with(own); });
}

void child_spare(pid_t pid) {
  auto info = proc_info(pid);
  if (!info) return;
  std::lock_guard hold(g_spared_mu);
  g_spared[pid] = info->start;
}

std::size_t child_descendants_kill_all() {
  const pid_t self = ::getpid();
  std::map<pid_t, unsigned long long> spared;
  {
    std::lock_guard hold(g_spared_mu);
    spared = g_spared;
  }
  return kill_in_rounds(self, [&](const std::map<pid_t, Proc>& table) {
    std::set<pid_t> doomed = below(table, self);
    // An application started for the user stays, with what runs below it, while it is still the one
    // that was started (its id not taken by another process since).
    for (const auto& [pid, start] : spared) {
      auto info = proc_info(pid);
      if (!info || info->start != start || !doomed.contains(pid)) continue;
      doomed.erase(pid);
      for (pid_t under : below(table, pid)) doomed.erase(under);
    }
    return doomed;
  });
}

pid_t child_fork_known(bool borrow_memory, const std::function<void()>& in_child) {
  std::lock_guard hold(g_known_mu);
  const pid_t pid = borrow_memory ? ::vfork() : ::fork();
  if (pid == 0) {
    in_child();
    ::_exit(127);
  }
  if (pid > 0) g_known.insert(pid);
  return pid;
}

void child_known_forget(pid_t pid) {
  std::lock_guard hold(g_known_mu);
  g_known.erase(pid);
}

void child_orphans_reap() {
  const pid_t own_group = ::getpgrp();
  const std::vector<pid_t> children = children_of(::getpid());
  std::lock_guard hold(g_known_mu);
  for (pid_t pid : children) {
    if (g_known.contains(pid)) continue;
    const std::vector<std::string> fields = stat_fields(pid);
    if (fields.size() < 3 || fields[0] != "Z") continue;
    auto group = number(fields[2]);
    if (!group || static_cast<pid_t>(*group) == own_group) continue;
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);
  }
}
