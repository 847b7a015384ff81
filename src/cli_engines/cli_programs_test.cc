/*
 * Checks the program lookup, the child environment and the shared text helpers. The first test
 * replaces PATH and HOME and plants small scripts in a temporary home, so the search path can be
 * compared to the letter. The environment belongs to the whole process, so these scopes must not
 * overlap with other threads that read it.
 */
#include "cli_engines/cli_programs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

namespace {
// Sets an environment variable for one scope, putting the old value back afterwards.
class EnvScope {
 public:
  // The old value is copied, since setenv may invalidate what getenv returned. The name is kept as
  // a bare pointer and must outlive the scope; a null value unsets the variable.
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvScope() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void script_write(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}
}  // namespace

TEST(CliPrograms, SearchPathAddsToolFoldersOnce) {
  TempDir home;
  EnvScope path("PATH", "/usr/bin");
  EnvScope home_var("HOME", home.path().c_str());
  const std::string h = home.path().string();
  EXPECT_EQ(cli_binary_search(), "/usr/bin:" + h + "/.local/bin:" + h + "/.claude/local:" + h + "/.npm-global/bin:" + h +
                                     "/.bun/bin:" + h + "/.volta/bin:" + h + "/.cargo/bin:/opt/homebrew/bin:/usr/local/bin");
  {
    // HOME is back after this block, which the lookups below need.
    EnvScope no_home("HOME", nullptr);
    EXPECT_EQ(cli_binary_search(), "/usr/bin:/opt/homebrew/bin:/usr/local/bin");
  }

  script_write(home.path() / ".local/bin/claude-fake", 0644);  // not executable: passed over
  script_write(home.path() / ".npm-global/bin/claude-fake", 0755);
  EXPECT_EQ(cli_binary_find("claude-fake", std::nullopt), home.path() / ".npm-global/bin/claude-fake");
  // A configured path needs no execute bit: the 0644 script that the search passed over is
  // accepted here.
  EXPECT_EQ(cli_binary_find("claude-fake", "  " + (home.path() / ".local/bin/claude-fake").string() + " "),
            home.path() / ".local/bin/claude-fake");
  EXPECT_EQ(cli_binary_find("claude-fake", (home.path() / "missing").string()), std::nullopt);
  EXPECT_EQ(cli_binary_find("claude-fake", "   "), home.path() / ".npm-global/bin/claude-fake");

  // Set on purpose, so that their absence below proves removal.
  EnvScope nested("CLAUDECODE", "1");
  EnvScope oauth("CLAUDE_CODE_OAUTH_TOKEN", "secret");
  ProcessSpec spec = child_env_clean("/bin/true");
  for (const std::string& entry : *spec.env) {
    EXPECT_FALSE(entry.starts_with("CLAUDECODE=") || entry.starts_with("CLAUDE_CODE_OAUTH_TOKEN=")) << entry;
  }
  EXPECT_NE(std::find(spec.env->begin(), spec.env->end(), "PATH=" + cli_binary_search()), spec.env->end());
}

TEST(CliPrograms, SharedTexts) {
  struct Case {
    std::string text, code;
  } cases[] = {{"HTTP 401 Unauthorized", "CLI_AUTH"}, {"Please LOG IN first", "CLI_AUTH"},
               {"Invalid API key · Please run /login", "CLI_AUTH"}, {"rate limit exceeded", "CLI_FAILED"}};
  for (const Case& c : cases) EXPECT_EQ(cli_error_classify(c.text), c.code) << c.text;
  EXPECT_EQ(mcp_token_env_name("github-issues"), "KESTROVA_AGENT_MCP_GITHUB_ISSUES_TOKEN");
  // Backslash and quote are escaped, while the newline passes through as it is.
  EXPECT_EQ(quote_string(R"(a\b"c)" "\n"), R"("a\\b\"c)" "\n\"");
}
