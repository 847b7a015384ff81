/*
 * Answers three read-only queries as plain text: a sorted folder listing, the files whose names
 * match a pattern, and the lines that match a regular expression. Listing reads one opened folder
 * directly, while the other two take their files from walk_files and filter them by display name.
 * The line search compiles its expression up to twice, once for single lines and once for whole
 * texts, and shares both among worker threads. The workers fill one result slot per file, and the
 * calling thread collects the slots in walk order, so the output does not depend on which thread
 * finishes first.
 */
#include "tools/file_search_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "tools/file_edit_tools.h"
#include "tools/file_walk.h"
#include "tools/glob_pattern.h"

namespace {
constexpr std::size_t kListLimit = 500;
// The stop messages of glob_files and grep_files spell out 500 and 200 as text, so a change to
// either limit must be made there as well.
constexpr std::size_t kGlobLimit = 500;
constexpr std::size_t kGrepLineLimit = 200;
constexpr std::size_t kGrepLineChars = 300;
constexpr int64_t kRegexSizeLimit = 1 << 20;
// The matcher itself gets room for a fast DFA; the limit above is checked on a first compile.
constexpr int64_t kRegexRunMemory = 64 << 20;

struct ListEntry {
  std::string name;
  bool is_folder = false;
  std::uint64_t size = 0;
  std::string sort_key;  // the lower-cased name, made once for the sort
};
}  // namespace

ToolText list_dir(const JudgedPath& judged) {
  OpenedEntry folder = TRY(path_open_judged(judged, "Cannot list"));
  if (!S_ISDIR(folder.st.st_mode))
    return std::unexpected(fmt::format("Cannot list {}: {}", judged.shown, std::strerror(ENOTDIR)));
  DIR* dir = ::fdopendir(folder.fd.get());
  if (!dir) return std::unexpected(fmt::format("Cannot list {}: {}", judged.shown, std::strerror(errno)));
  // fdopendir takes over the descriptor only when it succeeds. Releasing it after the check lets
  // folder.fd close it on failure and prevents a second close after closedir.
  folder.fd.release();
  std::vector<ListEntry> entries;
  while (dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    ListEntry entry{utf8_lossy(name), false, 0, {}};
    entry.sort_key = to_lower_unicode(entry.name);
    struct stat st{};
    // Uses the raw name, since utf8_lossy may have altered the copy and the altered name would not
    // be found. Links are not followed, so a link to a folder is listed as a file with the link's
    // own size. If the call fails, the entry stays listed as a file of 0 bytes.
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_folder = S_ISDIR(st.st_mode);
      entry.size = static_cast<std::uint64_t>(st.st_size);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  // Folders come first, then names without regard to case. Names with equal keys, such as "A" and
  // "a", keep the order in which readdir gave them.
  std::stable_sort(entries.begin(), entries.end(), [](const ListEntry& a, const ListEntry& b) {
    if (a.is_folder != b.is_folder) return a.is_folder;
    return a.sort_key < b.sort_key;
  });
  std::string out;
  for (std::size_t i = 0; i < entries.size() && i < kListLimit; ++i) {
    const ListEntry& e = entries[i];
    out += e.is_folder ? fmt::format("{}/\n", e.name) : fmt::format("{}  ({} B)\n", e.name, e.size);
  }
  // The cut comes after the sort, so the first 500 in sorted order are shown; 503 entries give 500
  // lines and "… 3 more".
  if (entries.size() > kListLimit) out += fmt::format("… {} more\n", entries.size() - kListLimit);
  if (out.empty()) out = "(empty folder)\n";
  return out;
}

ToolText glob_files(const JudgedPath& path, std::string_view pattern, const Cancel* cancel,
                    std::optional<EntryId> keep_out) {
  auto matcher = glob_compile(pattern);
  if (!matcher) return std::unexpected(matcher.error());
  WalkedFiles walked = TRY(walk_files(path, cancel, keep_out));
  std::vector<std::string> kept;
  bool stopped = false;
  for (WalkedFile& file : walked.files) {
    if (!matcher->matches(file.display)) continue;
    kept.push_back(std::move(file.display));
    // The limit applies in walk order, before the sort below, so sorting arranges the kept names
    // but does not choose them.
    if (kept.size() >= kGlobLimit) {
      stopped = true;
      break;
    }
  }
  if (kept.empty()) return std::string("(no files matched)");
  std::sort(kept.begin(), kept.end());
  std::string out = fmt::format("{}", fmt::join(kept, "\n"));
  if (stopped) out += "\n… (stopped at 500 results; narrow the pattern)";
  return out;
}

std::string regex_named_groups_rewrite(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // An escape is copied as a pair, so the bracket in "\(?<a" is never taken for the start of a
    // group. A lone backslash at the end falls through and is copied as it is.
    if (c == '\\' && i + 1 < pattern.size()) {
      out += c;
      out += pattern[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" belongs to the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    // For "(?<y>a)" the three characters "(?<" become "(?P<" and the rest is copied, giving
    // "(?P<y>a)". The step of 2 plus the loop's own increment skips exactly those three. "(?<="
    // and "(?<!" stay unchanged, as does a "(?<" that ends the pattern.
    if (pattern.substr(i).starts_with("(?<") && i + 3 < pattern.size() && pattern[i + 3] != '=' &&
        pattern[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::expected<std::shared_ptr<const RE2>, std::string> regex_compile(std::string_view pattern, bool case_insensitive) {
  std::string text = regex_named_groups_rewrite(pattern);
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!case_insensitive);
  options.set_max_mem(kRegexSizeLimit);
  {
    // Compiled only to learn whether the expression fits the small budget, then dropped; the
    // budget has to be raised for a separate object because RE2 fixes its options at construction.
    RE2 sized(text, options);
    if (!sized.ok()) return std::unexpected(fmt::format("Invalid regex: {}", sized.error()));
  }
  options.set_max_mem(kRegexRunMemory);
  auto re = std::make_shared<const RE2>(text, options);
  if (!re->ok()) return std::unexpected(fmt::format("Invalid regex: {}", re->error()));
  return re;
}

namespace {
// One file's contribution to grep's answer.
struct FileHits {
  std::vector<std::string> lines;
  // Tells a searched file without hits from one that is still waiting; it is set together with
  // lines under the lock.
  bool ready = false;
};

// The file's bytes when it is to be searched: a regular file of at most 2 MiB without a zero byte in its
// first 8000 bytes. `buffer` is reused between files.
bool read_searchable(const WalkedFiles& walk, const WalkedFile& file, std::string& buffer) {
  // The open must not wait for a pipe's writer, and only a regular file is read.
  UniqueFd opened = walked_file_open(walk, file);
  if (!opened) return false;
  const int fd = opened.get();
  struct stat st{};
  // The checks use the open descriptor, so they describe the very file that is read below.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxTextFileBytes;
  if (ok) {
    // The spare byte lets the end of the file show without growing the buffer: a 10-byte file
    // fills 10 of 11 bytes, and the next read returns 0.
    buffer.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    while (true) {
      ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      // A full buffer must grow before the next read, because a read of length 0 returns 0 and
      // would look like the end of the file. This happens when the file grew after fstat, and the
      // size check below then bounds it.
      if (got == buffer.size()) buffer.resize(buffer.size() * 2);
      if (got > kMaxTextFileBytes) {
        ok = false;
        break;
      }
    }
    buffer.resize(got);
  }
  return ok && !bytes_look_binary(buffer);
}

bool all_ascii(std::string_view bytes) {
  // Collects the bits of every byte, so one byte of 0x80 or more leaves the top bit set. Empty
  // input counts as ASCII.
  unsigned char acc = 0;
  for (char c : bytes) acc |= static_cast<unsigned char>(c);
  return acc < 0x80;
}

// Every line of the text in which the expression matches, as "{shown}:{n}: {text}" lines.
//
// The whole text is searched first with a multi-line form of the expression, which finds the start of the
// first candidate line at once; only lines that hold a candidate are matched one by one. Patterns whose
// anchors mean something else on a whole text (\A, \z) and texts with "\r\n" ends are matched line by line.
void grep_text(std::string_view text, const RE2& line_re, const RE2* text_re, const std::string& shown,
               std::vector<std::string>& out, std::size_t limit) {
  auto emit = [&](std::size_t number, std::string_view line) {
    std::string cut = truncate_chars(line, kGrepLineChars);
    std::string_view kept = cut;
    std::string_view trimmed = trim(kept);
    // Drops trailing blanks but keeps the indentation: for "  ab  " the trimmed part starts at 2
    // and is 2 long, so the first 4 characters are kept. This relies on trim returning a view into
    // its argument.
    std::size_t end = trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - kept.data()) + trimmed.size();
    out.push_back(fmt::format("{}:{}: {}\n", shown, number, kept.substr(0, end)));
  };
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size() && out.size() < limit) {
    if (text_re) {
      re2::StringPiece input(text.data(), text.size());
      re2::StringPiece found;
      // The whole text is passed with a start offset instead of a shortened view, so anchors and
      // word boundaries still see the character before pos. No candidate means that no later line
      // needs a look.
      if (!text_re->Match(input, pos, text.size(), RE2::UNANCHORED, &found, 1)) return;
      std::size_t at = static_cast<std::size_t>(found.data() - text.data());
      // Count the lines skipped on the way to the candidate.
      std::size_t line_start = pos;
      while (true) {
        std::size_t nl = text.find('\n', line_start);
        if (nl == std::string_view::npos || nl >= at) break;
        ++number;
        line_start = nl + 1;
      }
      pos = line_start;
      // A match at the very end of a text that ends with a line feed is no line of its own.
      if (pos >= text.size()) return;
    }
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    // A candidate is not yet a hit: "a\sb" matches across the line feed in "a\nb", but matches
    // neither line alone.
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_re)) emit(number, line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// A plain text search, so an escaped backslash followed by A also counts. That only costs speed,
// since such patterns are matched line by line.
bool whole_text_search_safe(std::string_view pattern) {
  return pattern.find("\\A") == std::string_view::npos && pattern.find("\\z") == std::string_view::npos;
}
}  // namespace

ToolText grep_files(const JudgedPath& path, std::string_view pattern, const std::optional<std::string>& glob,
                    bool case_insensitive, const Cancel* cancel, std::optional<EntryId> keep_out) {
  auto line_re = regex_compile(pattern, case_insensitive);
  if (!line_re) return std::unexpected(line_re.error());
  std::optional<GlobMatcher> filter;
  if (glob && !trim(*glob).empty()) {
    auto compiled = glob_compile(*glob);
    if (!compiled) return std::unexpected(compiled.error());
    filter = std::move(*compiled);
  }
  std::shared_ptr<const RE2> text_re;
  if (whole_text_search_safe(pattern)) {
    // The prefix makes "^" and "$" match at line edges inside the whole text. If this form does
    // not compile, text_re stays null and each line is tried on its own.
    auto multi = regex_compile("(?m)" + std::string(pattern), case_insensitive);
    if (multi) text_re = std::move(*multi);
  }

  WalkedFiles walked = TRY(walk_files(path, cancel, keep_out));
  std::vector<WalkedFile>& files = walked.files;
  if (filter) {
    // A file stays when the filter matches its whole display path or just the part after the last
    // slash, so "src/a.cc" is also tried as "a.cc".
    std::erase_if(files, [&](const WalkedFile& f) {
      if (filter->matches(f.display)) return false;
      std::size_t slash = f.display.rfind('/');
      return !(slash != std::string::npos && filter->matches(std::string_view(f.display).substr(slash + 1)));
    });
  }

  // Files are searched in parallel; answers are taken in walk order, and the search ends once the lines
  // taken so far reach the limit.
  std::vector<FileHits> hits(files.size());
  // Guards the slots in hits, whose number is fixed before the threads start.
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  auto worker = [&] {
    std::string buffer;
    std::string decoded;
    while (!stop.load(std::memory_order_relaxed) && !(cancel && cancel->cancelled())) {
      // The atomic increment hands each index to exactly one worker.
      std::size_t i = next.fetch_add(1);
      if (i >= files.size()) break;
      std::vector<std::string> lines;
      if (read_searchable(walked, files[i], buffer)) {
        std::string_view text = buffer;
        if (!all_ascii(text) && !utf8_valid(text)) {
          decoded = utf8_lossy(text);
          text = decoded;
        }
        // Any carriage return turns off the whole-text search for this file: there "$" would match
        // after the "\r", while the line loop strips it first.
        bool crlf = text.find('\r') != std::string_view::npos;
        // Each file is capped at the overall limit, as no more lines than that could be used from
        // it.
        grep_text(text, **line_re, crlf ? nullptr : text_re.get(), files[i].display, lines, kGrepLineLimit);
      }
      {
        std::lock_guard hold(mu);
        hits[i].lines = std::move(lines);
        hits[i].ready = true;
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> workers;
  unsigned threads = std::min<std::size_t>(search_worker_count(), std::max<std::size_t>(files.size(), 1));
  for (unsigned t = 0; t < threads; ++t) workers.emplace_back(worker);

  CancelRegistration wake;
  // Taking the lock for a moment closes the gap between the waiting thread's check of the
  // condition and its sleep; without it the wake-up could fall into that gap and be lost. The
  // registration is declared after mu and cv, so it is destroyed before them.
  if (cancel) wake = cancel->on_cancel([&] {
    { std::lock_guard hold(mu); }
    cv.notify_all();
  });
  std::string out;
  std::size_t taken = 0;
  bool limited = false;
  for (std::size_t i = 0; i < files.size() && !limited; ++i) {
    std::unique_lock hold(mu);
    cv.wait(hold, [&] { return hits[i].ready || (cancel && cancel->cancelled()); });
    // Not ready here means cancelled: the lines gathered so far are still returned.
    if (!hits[i].ready) break;
    for (std::string& line : hits[i].lines) {
      out += line;
      if (++taken >= kGrepLineLimit) {
        out += "… (stopped at 200 matches; narrow the pattern)\n";
        limited = true;
        break;
      }
    }
  }
  // Set before the joins, so after reaching the limit the workers finish only the file in hand
  // instead of all that remain.
  stop = true;
  cv.notify_all();
  for (std::thread& t : workers) t.join();
  if (out.empty()) return std::string("(no matches)");
  return out;
}

ToolText list_dir(const std::string& path) { return list_dir(path_judge(path)); }

// keep_out is left at its default here, so no folder is excluded from the walk.
ToolText glob_files(const std::string& path, std::string_view pattern, const Cancel* cancel) {
  return glob_files(path_judge(path), pattern, cancel);
}

ToolText grep_files(const std::string& path, std::string_view pattern, const std::optional<std::string>& glob,
                    bool case_insensitive, const Cancel* cancel) {
  return grep_files(path_judge(path), pattern, glob, case_insensitive, cancel);
}
