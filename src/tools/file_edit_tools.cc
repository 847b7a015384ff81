#include "tools/file_edit_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/text.h"
#include "storage/secret_redact.h"
#include "storage/secret_store.h"
#include "tools/path_hold.h"

namespace {
constexpr std::uint64_t kMaxWindowLines = 2000;
constexpr std::size_t kMaxLineChars = 2000;

std::string errno_text() { return std::strerror(errno); }

constexpr std::string_view kNotRegular = "not a regular file";

// Reads what the descriptor has left; with a limit, at most limit + 1 bytes.
std::expected<std::string, std::string> fd_read_all(int fd, std::optional<std::uint64_t> limit) {
  // With a limit, one byte past it is enough to tell that the file is too large.
  const std::uint64_t wanted = limit ? *limit + 1 : UINT64_MAX;
  std::string out;
  char buffer[65536];
  while (out.size() < wanted) {
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, wanted - out.size()));
    ssize_t n = ::read(fd, buffer, ask);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text());
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Opens the entry of the held folder that the writers change: never through a link, never a pipe that
// would wait for a reader, nothing but a regular file, and only the entry that was judged. Nothing is
// truncated here: the identity is checked first, so a name swapped for a hard link to another file
// changes nothing.
std::expected<UniqueFd, std::string> held_open(const HeldPath& held, const JudgedPath& judged, int flags) {
  UniqueFd fd(::openat(held.folder.get(), held.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd && (errno == ELOOP || errno == EEXIST)) return std::unexpected(path_changed_text(judged.shown));
  if (!fd) return std::unexpected(errno_text());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  // A file that was there when judged must be the same one; one that was not may only be one made now.
  const EntryId now{st.st_dev, st.st_ino};
  if (judged.entry ? !(now == *judged.entry) : !(flags & O_CREAT)) return std::unexpected(path_changed_text(judged.shown));
  return fd;
}

// Writes the whole text in place of the held file's content; the system's error text on failure.
std::expected<void, std::string> held_write(const HeldPath& held, const JudgedPath& judged, std::string_view bytes) {
  // A file that was not there when judged is made afresh: one that appeared meanwhile is not written.
  UniqueFd fd = TRY(held_open(held, judged, judged.entry ? O_WRONLY : O_WRONLY | O_CREAT | O_EXCL));
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(errno_text());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text());
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) return std::unexpected(errno_text());
  return {};
}

// The held file's text for the edit tools: it must be valid UTF-8.
std::expected<std::string, std::string> held_read_utf8(const HeldPath& held, const JudgedPath& judged) {
  auto fd = held_open(held, judged, O_RDONLY);
  auto bytes = fd ? fd_read_all(fd->get(), std::nullopt) : std::unexpected(fd.error());
  if (!bytes) return std::unexpected(fmt::format("Cannot read {}: {}", judged.shown, bytes.error()));
  if (!utf8_valid(*bytes))
    return std::unexpected(fmt::format("Cannot read {}: {}", judged.shown, "stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// The held folder of a file that the edit tools change; a missing file fails as the system says.
std::expected<HeldPath, std::string> held_for_edit(const JudgedPath& judged) {
  if (!judged.entry) {
    struct stat st{};
    if (::lstat(judged.resolved.c_str(), &st) != 0)
      return std::unexpected(fmt::format("Cannot read {}: {}", judged.shown, errno_text()));
    return std::unexpected(path_changed_text(judged.shown));
  }
  HeldPath held = TRY(path_hold(judged));
  if (auto changed = held_entry_changed(held, judged)) return std::unexpected(std::move(*changed));
  return held;
}

std::size_t count_matches(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

std::string replace_matches(std::string_view text, std::string_view needle, std::string_view with, bool all) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, start)) {
    out.append(text.substr(start, at - start));
    out.append(with);
    start = at + needle.size();
    if (!all) break;
  }
  out.append(text.substr(start));
  return out;
}

// Tool outputs show kRedactedMark where a file holds a stored secret. A model that writes back what it read
// would put the mark in place of the real value. So a mark in a written text is taken for what the file
// held at that place only where it was given: in the stretch of the text that is the same as the start or
// the end of what the file showed, where it is put back as what it stood for (the secret, or the file's own
// literal mark). A mark anywhere else was moved or added: refused in a file that holds a stored secret, and
// in any file where it would make more marks than the file has.
constexpr std::string_view kMarkAdded =
    "The new text holds \"[redacted]\" where the file has none. That mark stands for a stored secret that was "
    "hidden from you, and writing it would replace the real value. Nothing was changed; leave the hidden part "
    "out of what you write (edit around it with edit_file), or ask the user to change it.";
constexpr std::string_view kMarkOverSecret =
    "The new text holds \"[redacted]\" in a place where the file did not show it, and the file holds a stored "
    "secret that was shown to you as that mark. Writing it would replace the real value. Nothing was changed; "
    "leave the text around the hidden part as it was shown (edit around it with edit_file), or ask the user to "
    "change it.";
constexpr std::string_view kMarkInOldString =
    "old_string holds \"[redacted]\", which stands for a stored secret that was hidden from you and is not the "
    "file's text. Nothing was changed; choose an old_string without the hidden part.";

// `after` with each mark that stands where `reference` has a mark put back as what that one stood for;
// `unplaced` when some mark of `after` stands nowhere the reference had one.
struct PlacedMarks {
  std::string text;
  bool unplaced = false;
};

PlacedMarks marks_place(std::string_view after, const RedactedText& reference) {
  const std::string_view ref = reference.text;
  const std::size_t limit = std::min(after.size(), ref.size());
  std::size_t same_start = 0, same_end = 0;
  while (same_start < limit && after[same_start] == ref[same_start]) ++same_start;
  while (same_end < limit - same_start && after[after.size() - 1 - same_end] == ref[ref.size() - 1 - same_end])
    ++same_end;
  auto mark_at = [&](std::size_t at) -> const RedactedText::Mark* {
    auto it = std::lower_bound(reference.marks.begin(), reference.marks.end(), at,
                               [](const RedactedText::Mark& m, std::size_t a) { return m.at < a; });
    return it != reference.marks.end() && it->at == at ? &*it : nullptr;
  };
  PlacedMarks out;
  std::size_t copied = 0;
  for (std::size_t at = after.find(kRedactedMark); at != std::string_view::npos;
       at = after.find(kRedactedMark, at + kRedactedMark.size())) {
    const RedactedText::Mark* given = nullptr;
    if (at + kRedactedMark.size() <= same_start) given = mark_at(at);
    else if (at >= after.size() - same_end) given = mark_at(at - after.size() + ref.size());
    out.text.append(after.substr(copied, at - copied));
    out.text.append(given ? std::string_view(given->original) : kRedactedMark);
    out.unplaced = out.unplaced || !given;
    copied = at + kRedactedMark.size();
  }
  out.text.append(after.substr(copied));
  return out;
}

// What the writers compare a new text with: write_file with the file as the tools showed it (a whole text
// written back from what was read), the edit tools with the file itself (their text is the file's, changed
// where old_string matched).
enum class WrittenFrom { View, File };

// The text to write in place of `before`, or why nothing may be written.
std::expected<std::string, std::string_view> marks_settle(std::string_view before, std::string_view after,
                                                          WrittenFrom from) {
  if (after.find(kRedactedMark) == std::string_view::npos) return std::string(after);
  RedactedText shown = secret_values_redact_marked(before);
  RedactedText file;
  if (from == WrittenFrom::File) {
    // The file's own marks, placed in the file's text rather than in the view.
    file.text = std::string(before);
    for (std::size_t at = before.find(kRedactedMark); at != std::string_view::npos;
         at = before.find(kRedactedMark, at + kRedactedMark.size()))
      file.marks.push_back(RedactedText::Mark{at, std::string(kRedactedMark), false});
  }
  PlacedMarks placed = marks_place(after, from == WrittenFrom::View ? shown : file);
  if (placed.unplaced && shown.holds_secret) return std::unexpected(kMarkOverSecret);
  if (placed.unplaced && count_matches(after, kRedactedMark) > count_matches(before, kRedactedMark))
    return std::unexpected(kMarkAdded);
  return std::move(placed.text);
}

std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The search and replacement texts, switched to CRLF line ends when only that form is in the text.
std::pair<std::string, std::string> line_end_fallback(std::string_view text, std::string_view old_string,
                                                      std::string_view new_string) {
  if (text.find(old_string) == std::string_view::npos) {
    std::string variant = crlf(old_string);
    if (text.find(variant) != std::string_view::npos) return {variant, crlf(new_string)};
  }
  return {std::string(old_string), std::string(new_string)};
}
}  // namespace

bool bytes_look_binary(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

std::expected<std::string, std::string> file_read_bytes(const std::string& path, std::optional<std::uint64_t> limit) {
  // A pipe, a device or a socket may never end or may block the open itself: only regular files are read,
  // checked before the open (which must not wait for a writer) and again on what was opened.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(kNotRegular));
  }
  auto out = fd_read_all(fd, limit);
  ::close(fd);
  return out;
}

ToolText read_file(const JudgedPath& judged, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  const std::string& path = judged.shown;
  OpenedEntry file = TRY(path_open_judged(judged, "Cannot read"));
  if (S_ISDIR(file.st.st_mode)) return std::unexpected(fmt::format("{} is a folder; use list_dir", path));
  if (!S_ISREG(file.st.st_mode)) return std::unexpected(fmt::format("Cannot read {}: {}", path, kNotRegular));
  if (static_cast<std::uint64_t>(file.st.st_size) > kMaxTextFileBytes)
    return std::unexpected(fmt::format("{} is larger than 2 MB; read it with grep or the shell", path));
  auto bytes = fd_read_all(file.fd.get(), kMaxTextFileBytes);
  if (!bytes) return std::unexpected(fmt::format("Cannot read {}: {}", path, bytes.error()));
  // The size is checked again on what was read: the file may have grown meanwhile.
  if (bytes->size() > kMaxTextFileBytes)
    return std::unexpected(fmt::format("{} is larger than 2 MB; read it with grep or the shell", path));
  if (bytes_look_binary(*bytes)) return std::unexpected(fmt::format("{} looks like a binary file", path));
  std::string text = utf8_lossy(*bytes);

  std::uint64_t first = std::max<std::uint64_t>(offset.value_or(1), 1);
  std::uint64_t window = limit ? std::clamp<std::uint64_t>(*limit, 1, kMaxWindowLines) : kMaxWindowLines;
  std::uint64_t total = 0, shown = 0;
  std::string out;
  text_lines_each(text, [&](std::string_view line) {
    ++total;
    if (total < first || shown >= window) return;
    ++shown;
    out += fmt::format("{:>6}\t{}\n", total, truncate_chars(line, kMaxLineChars));
  });
  if (shown == 0) return fmt::format("(no lines from line {}; the file has {} lines)", first, total);
  if (first + shown <= total)
    out += fmt::format("… {} more lines (use offset {})\n", total - first - shown + 1, first + shown);
  return out;
}

ToolText write_file(const JudgedPath& judged, std::string_view content) {
  const std::string& path = judged.shown;
  HeldPath held = TRY(path_hold(judged, MissingFolders::Create));
  if (auto changed = held_entry_changed(held, judged)) return std::unexpected(std::move(*changed));
  struct stat st{};
  const bool existed = ::fstatat(held.folder.get(), held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && !S_ISREG(st.st_mode)) return std::unexpected(fmt::format("Cannot write {}: {}", path, kNotRegular));
  std::string before;
  if (existed && content.find(kRedactedMark) != std::string_view::npos) {
    auto fd = held_open(held, judged, O_RDONLY);
    if (!fd) return std::unexpected(fmt::format("Cannot write {}: {}", path, fd.error()));
    before = fd_read_all(fd->get(), std::nullopt).value_or("");
  }
  auto settled = marks_settle(before, content, WrittenFrom::View);
  if (!settled) return std::unexpected(std::string(settled.error()));
  if (auto written = held_write(held, judged, *settled); !written)
    return std::unexpected(fmt::format("Cannot write {}: {}", path, written.error()));
  return fmt::format("{} {} ({} bytes)", existed ? "Overwrote" : "Created", path, settled->size());
}

ToolText edit_file(const JudgedPath& judged, std::string_view old_string, std::string_view new_string,
                   bool replace_all) {
  if (old_string.empty()) return std::unexpected("old_string must not be empty");
  if (old_string == new_string) return std::unexpected("old_string and new_string are the same");
  const std::string& path = judged.shown;
  HeldPath held = TRY(held_for_edit(judged));
  std::string text = TRY(held_read_utf8(held, judged));
  auto [needle, with] = text.find("\r\n") != std::string::npos ? line_end_fallback(text, old_string, new_string)
                                                               : std::pair{std::string(old_string), std::string(new_string)};
  std::size_t count = count_matches(text, needle);
  if (count == 0 && needle.find(kRedactedMark) != std::string::npos) return std::unexpected(std::string(kMarkInOldString));
  if (count == 0) return std::unexpected("old_string was not found. Read the file again and copy the exact text.");
  if (count > 1 && !replace_all)
    return std::unexpected(fmt::format("old_string matches {} places; add more context or set replace_all", count));
  auto edited = marks_settle(text, replace_matches(text, needle, with, replace_all), WrittenFrom::File);
  if (!edited) return std::unexpected(std::string(edited.error()));
  if (auto written = held_write(held, judged, *edited); !written) return std::unexpected(written.error());
  std::size_t reported = replace_all ? count : 1;
  return fmt::format("Edited {} ({} replacement{})", path, reported, replace_all && reported != 1 ? "s" : "");
}

ToolText multi_edit(const JudgedPath& judged, const std::vector<FileEdit>& edits) {
  if (edits.empty()) return std::unexpected("edits must not be empty");
  HeldPath held = TRY(held_for_edit(judged));
  const std::string original = TRY(held_read_utf8(held, judged));
  std::string text = original;
  bool has_crlf = text.find("\r\n") != std::string::npos;
  std::size_t number = 0;
  for (const FileEdit& edit : edits) {
    ++number;
    if (edit.old_string.empty() || edit.old_string == edit.new_string)
      return std::unexpected(fmt::format("Edit {}: old_string must be non-empty and differ from new_string", number));
    auto [needle, with] = has_crlf ? line_end_fallback(text, edit.old_string, edit.new_string)
                                   : std::pair{edit.old_string, edit.new_string};
    std::size_t count = count_matches(text, needle);
    if (count == 0 && needle.find(kRedactedMark) != std::string::npos)
      return std::unexpected(fmt::format("Edit {}: {}", number, kMarkInOldString));
    if (count == 0) return std::unexpected(fmt::format("Edit {}: old_string was not found. Nothing was changed.", number));
    if (count > 1 && !edit.replace_all)
      return std::unexpected(fmt::format(
          "Edit {}: old_string matches {} places; add context or set replace_all. Nothing was changed.", number, count));
    text = replace_matches(text, needle, with, edit.replace_all);
  }
  auto settled = marks_settle(original, text, WrittenFrom::File);
  if (!settled) return std::unexpected(std::string(settled.error()));
  if (auto written = held_write(held, judged, *settled); !written) return std::unexpected(written.error());
  return fmt::format("Applied {} edit{} to {}", edits.size(), edits.size() == 1 ? "" : "s", judged.shown);
}

ToolText read_file(const std::string& path, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  return read_file(path_judge(path), offset, limit);
}

ToolText write_file(const std::string& path, std::string_view content) { return write_file(path_judge(path), content); }

ToolText edit_file(const std::string& path, std::string_view old_string, std::string_view new_string,
                   bool replace_all) {
  return edit_file(path_judge(path), old_string, new_string, replace_all);
}

ToolText multi_edit(const std::string& path, const std::vector<FileEdit>& edits) {
  return multi_edit(path_judge(path), edits);
}

std::vector<FileEdit> multi_edit_parse(const Json& edits) {
  std::vector<FileEdit> out;
  if (!edits.is_array()) return out;
  for (const Json& item : edits)
    out.push_back(FileEdit{json_str_arg(item, "old_string"), json_str_arg(item, "new_string"),
                           json_flag_arg(item, "replace_all")});
  return out;
}
