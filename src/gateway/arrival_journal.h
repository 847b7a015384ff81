// The arrivals journal: a file in the data folder where a chat message is written, in one append, before
// its platform hears that it arrived, for the platforms that are told at once (Slack wants its
// acknowledgement within three seconds and never sends an acknowledged envelope again). The message is
// kept in the inbox right after, or on its chat's turn when the database is busy; its entry is then
// settled, and the entries are cleared whenever none is left. An append is a copy into the file's pages,
// mapped in memory (the file's blocks are taken once, at its first use), far cheaper than a transaction of
// the database: it outlives a kill of the program as a commit does.
//
// What a program that ended before settling its entries left in the file is read at the first use, and
// taken into the inbox by the next backlog (gateway_inbox_backlog), before the new arrivals are written.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct ArrivalEntry {
  std::string id;        // the inbox key
  std::string platform;
  std::string record;    // bot_message_record
  std::int64_t at = 0;   // when it arrived, ms since 1970
};

class ArrivalJournal {
 public:
  explicit ArrivalJournal(std::filesystem::path path) : path_(std::move(path)) {}
  ArrivalJournal(const ArrivalJournal&) = delete;
  ArrivalJournal& operator=(const ArrivalJournal&) = delete;
  ~ArrivalJournal();

  // Writes the entry; false when it could not be written whole (nothing of it stays in the file then).
  bool append(const ArrivalEntry& entry);
  // The entry is in the inbox, or its handling ended without it: it is no longer needed.
  void settle(std::string_view id);
  // The entries a previous program left, not yet taken into the inbox.
  std::vector<ArrivalEntry> left();
  // These of the left entries are in the inbox now (or were too old to keep).
  void left_taken(const std::vector<std::string>& ids);

 private:
  bool open_locked();    // maps the file and reads what was left in it; tried again after a failure
  void empty_locked();   // clears the entries when none is pending or left

  std::filesystem::path path_;
  std::mutex mu_;
  int fd_ = -1;                // guarded by mu_ (as are all below)
  char* map_ = nullptr;        // the file, mapped
  std::size_t room_ = 0;       // its length
  std::size_t used_ = 0;       // where its entries end
  bool opened_ = false;        // what was left was read
  std::optional<std::chrono::steady_clock::time_point> failed_at_;
  std::vector<ArrivalEntry> left_;
  std::set<std::string, std::less<>> pending_;  // this program's entries not yet settled
};
