// The file tools that read and change text: read_file, write_file, edit_file and multi_edit. Paths arrive
// resolved; each answers a success or a failure text for the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "tools/path_hold.h"
#include "tools/tool_args.h"

struct FileEdit {
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

// Files larger than this are neither read nor searched.
inline constexpr std::uint64_t kMaxTextFileBytes = 2'097'152;
// A zero byte among this many leading bytes marks a file as binary.
inline constexpr std::size_t kBinaryProbeBytes = 8000;

bool bytes_look_binary(std::string_view bytes);
// Calls on_line for each line of the text: split at "\n", a "\r" before it dropped, no empty last line.
template <class F>
void text_lines_each(std::string_view text, F&& on_line) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// Reads the file that was judged (tools/path_hold.h), never through a link; the form with a text path
// judges it at the call.
ToolText read_file(const JudgedPath& path, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);
ToolText read_file(const std::string& path, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);
// The writers act on the file that was judged (tools/path_hold.h): through its held folder, never through a
// link, and only while it is still the file judged. The forms with a text path judge it at the call.
ToolText write_file(const JudgedPath& path, std::string_view content);
ToolText edit_file(const JudgedPath& path, std::string_view old_string, std::string_view new_string,
                   bool replace_all);
ToolText multi_edit(const JudgedPath& path, const std::vector<FileEdit>& edits);
ToolText write_file(const std::string& path, std::string_view content);
ToolText edit_file(const std::string& path, std::string_view old_string, std::string_view new_string,
                   bool replace_all);
ToolText multi_edit(const std::string& path, const std::vector<FileEdit>& edits);
std::vector<FileEdit> multi_edit_parse(const Json& edits);

// Reads a regular file (anything else fails with "not a regular file" without being opened for long);
// with a limit, at most limit + 1 bytes, so a larger file shows itself by its length. The system's error
// text on failure.
std::expected<std::string, std::string> file_read_bytes(const std::string& path,
                                                        std::optional<std::uint64_t> limit = std::nullopt);
