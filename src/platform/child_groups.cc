#include "platform/child_groups.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {
std::mutex g_mu;
std::filesystem::path g_folder;  // guarded by g_mu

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
}  // namespace

void child_groups_folder_set(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  std::lock_guard hold(g_mu);
  g_folder = folder;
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
  std::size_t killed = 0;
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
  return killed;
}
