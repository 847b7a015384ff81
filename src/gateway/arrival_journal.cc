#include "gateway/arrival_journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>

#include "platform/json.h"
#include "platform/json_fields.h"

namespace {
// The file's room: its blocks are taken when it is first used, so that a write into it never meets a
// full disk. A message too long for what is left goes the database's way instead.
constexpr std::size_t kRoom = 1 << 20;
// After a failure to set the file up (a full disk, say), the next try waits this long.
constexpr std::chrono::seconds kRetryPause{30};

// The complete lines at the start of `text` (up to its first NUL byte); `used` is where the last one ends.
std::vector<ArrivalEntry> entries_parse(std::string_view text, std::size_t& used) {
  text = text.substr(0, std::min(text.size(), text.find('\0')));
  std::vector<ArrivalEntry> out;
  used = 0;
  for (std::size_t end; (end = text.find('\n', used)) != std::string_view::npos; used = end + 1) {
    // A line without its end was cut by the end of the program that wrote it: that message was never
    // acknowledged, and its platform sends it again.
    const Json line = json_parse(text.substr(used, end - used)).value_or(Json());
    if (!line.is_object()) continue;
    auto id = json_raw_str_arg(line, "id");
    auto platform = json_raw_str_arg(line, "platform");
    auto record = json_raw_str_arg(line, "record");
    auto at = json_int_arg(line, "at");
    if (!id || !platform || !record || !at) continue;
    out.push_back(ArrivalEntry{std::move(*id), std::move(*platform), std::move(*record), *at});
  }
  return out;
}
}  // namespace

ArrivalJournal::~ArrivalJournal() {
  if (map_) ::munmap(map_, room_);
  if (fd_ >= 0) ::close(fd_);
}

bool ArrivalJournal::open_locked() {
  if (map_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (failed_at_ && now - *failed_at_ < kRetryPause) return false;
  failed_at_ = now;
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat st {};
  const std::size_t room = ::fstat(fd, &st) == 0 ? std::max(kRoom, static_cast<std::size_t>(st.st_size)) : 0;
  void* map = room && ::posix_fallocate(fd, 0, static_cast<off_t>(room)) == 0
                  ? ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
  if (map == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  (void)::fchmod(fd, 0600);
  fd_ = fd;
  map_ = static_cast<char*>(map);
  room_ = room;
  failed_at_.reset();
  const std::string_view text(map_, static_cast<std::size_t>(std::min<off_t>(st.st_size, static_cast<off_t>(room))));
  std::size_t used = 0;
  std::vector<ArrivalEntry> left = entries_parse(text, used);
  // A cut line after the last whole one is cleared, so that what comes next follows whole lines only.
  const std::size_t filled = std::min(text.size(), text.find('\0'));
  if (filled > used) std::memset(map_ + used, 0, filled - used);
  used_ = used;
  if (!opened_) left_ = std::move(left);
  opened_ = true;
  empty_locked();
  return true;
}

void ArrivalJournal::empty_locked() {
  if (!map_ || !pending_.empty() || !left_.empty() || used_ == 0) return;
  std::memset(map_, 0, used_);
  used_ = 0;
}

bool ArrivalJournal::append(const ArrivalEntry& entry) {
  // The line json_dump would give, written straight (it is on the road to an acknowledgement).
  std::string line;
  line.reserve(96 + entry.id.size() + entry.platform.size() + 2 * entry.record.size());
  line += "{\"at\":";
  char digits[24];
  line.append(digits, std::to_chars(digits, digits + sizeof digits, entry.at).ptr);
  line += ",\"id\":";
  json_string_append(line, entry.id);
  line += ",\"platform\":";
  json_string_append(line, entry.platform);
  line += ",\"record\":";
  json_string_append(line, entry.record);
  line += "}\n";
  std::lock_guard hold(mu_);
  // One NUL byte stays after the last line: where the entries end.
  if (!open_locked() || line.size() >= room_ - used_) return false;
  // Into the file's pages in memory, which outlive a kill of the program as a written file does.
  std::memcpy(map_ + used_, line.data(), line.size());
  used_ += line.size();
  pending_.insert(entry.id);
  return true;
}

void ArrivalJournal::settle(std::string_view id) {
  std::lock_guard hold(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  pending_.erase(it);
  empty_locked();
}

std::vector<ArrivalEntry> ArrivalJournal::left() {
  std::lock_guard hold(mu_);
  (void)open_locked();
  return left_;
}

void ArrivalJournal::left_taken(const std::vector<std::string>& ids) {
  std::lock_guard hold(mu_);
  std::erase_if(left_, [&](const ArrivalEntry& e) { return std::ranges::find(ids, e.id) != ids.end(); });
  empty_locked();
}
