// Lookup and child environment of the command-line programs.
#include "cli_engines/cli_programs.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "platform/text.h"

namespace {
// child_env_clean takes these out of every child's environment. The 16 in the type must follow the
// list: one name too many does not compile, one too few leaves an empty name at the end.
constexpr std::array<std::string_view, 16> kSessionVariables = {
    "CLAUDECODE",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN",
    "CLAUDE_CODE_HOST_SESSION_ID",
    "CLAUDE_CODE_SDK_HAS_HOST_AUTH_REFRESH",
    "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_SCOPES",
    "CLAUDE_CODE_ACCOUNT_UUID",
    "CLAUDE_CODE_ORGANIZATION_UUID",
    "CLAUDE_CODE_USER_EMAIL",
    "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_AGENT_SDK_VERSION",
    "CLAUDE_PID",
};
// Entries must be lower case, because cli_error_classify lowers the text before it looks for them
// as plain substrings.
constexpr std::array<std::string_view, 6> kAuthMarkers = {"authenticate", "oauth", "login", "log in", "not logged", "401"};

std::vector<std::string> search_folders() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    // Empty segments are kept: "a::b" gives "a", "" and "b". cli_binary_find joins an empty one to
    // the current directory, which is the usual meaning in PATH.
    for (;;) {
      std::size_t colon = rest.find(':');
      folders.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Folders are compared as paths, not as text, so "/usr//bin" in PATH already counts as
  // "/usr/bin". A folder found in PATH keeps its earlier place.
  auto add = [&](const std::filesystem::path& folder) {
    std::string text = folder.string();
    for (const auto& known : folders)
      if (std::filesystem::path(known) == folder) return;
    folders.push_back(std::move(text));
  };
  if (const char* home = std::getenv("HOME")) {
    std::filesystem::path base(home);
    for (auto [first, second] : {std::pair{".local", "bin"}, {".claude", "local"}, {".npm-global", "bin"},
                                 {".bun", "bin"}, {".volta", "bin"}, {".cargo", "bin"}})
      add(base / first / second);
  }
  for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) add(folder);
  return folders;
}

// A directory can pass the X_OK test too, hence the regular file check; the error code form
// answers false for a missing path instead of throwing.
bool executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::string cli_binary_search() {
  std::string joined;
  std::vector<std::string> folders = search_folders();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // Only HOME can bring in a ":", since PATH was cut at each one. Joined, such a folder would
    // read as two others.
    if (folders[i].find(':') != std::string::npos) return "";
    if (i) joined += ':';
    joined += folders[i];
  }
  return joined;
}

std::optional<std::filesystem::path> cli_binary_find(std::string_view name, const std::optional<std::string>& configured) {
  if (configured && !trim(*configured).empty()) {
    std::filesystem::path path(std::string(trim(*configured)));
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) here = ".";
  // A name with a slash skips the search and is resolved against the current directory; an
  // absolute name replaces that directory in the join.
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path path = here / std::filesystem::path(std::string(name));
    return executable_file(path) ? std::optional(path) : std::nullopt;
  }
  std::string search = cli_binary_search();
  std::string_view rest = search;
  // The test is on the whole search text, not on what remains, so a trailing empty segment still
  // gets its turn; the break after the last segment ends the loop.
  while (!search.empty()) {
    std::size_t colon = rest.find(':');
    std::filesystem::path candidate = here / std::filesystem::path(std::string(rest.substr(0, colon))) / std::string(name);
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

ProcessSpec child_env_clean(const std::filesystem::path& program) {
  ProcessSpec spec;
  spec.program = program.string();
  spec.env = env_without(env_current(), kSessionVariables);
  env_set(*spec.env, "PATH", cli_binary_search());
  spec.in = StdioMode::Pipe;
  spec.out = StdioMode::Pipe;
  spec.err = StdioMode::Pipe;
  return spec;
}

void cli_command_env_set(ProcessSpec& command, std::string_view name, std::string_view value) {
  // Without this copy the new variable would have no environment to join.
  if (!command.env) command.env = env_current();
  env_set(*command.env, name, value);
}

std::string cli_error_classify(std::string_view text) {
  std::string lower = to_lower_unicode(text);
  for (std::string_view marker : kAuthMarkers)
    if (lower.find(marker) != std::string::npos) return "CLI_AUTH";
  return "CLI_FAILED";
}

std::string mcp_token_env_name(std::string_view server_name) {
  std::string name;
  // Only ASCII letters and "-" change; "my-srv.2" becomes "MY_SRV.2".
  for (char c : server_name) name += c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return "KESTROVA_AGENT_MCP_" + name + "_TOKEN";
}
