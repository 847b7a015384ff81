// The values a command's parameters get from the environment the shell is started with. A parameter
// that the command text never sets ($TMPFILE, ${BUILD_DIR}) holds what this process's environment holds
// for it, so the reader can judge that value instead of any value. One the environment lacks stays
// unknown: the login profile the shell reads first may set it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

// While one lives (on this thread), the lexer reads the parameters that neither `command` nor the texts
// of the scopes around it may set as their values. A text that may set a parameter whose name it builds
// at run time (eval, source, read, declare, ${!name} ...) makes every parameter unknown.
class ShellEnvironmentScope {
 public:
  explicit ShellEnvironmentScope(std::string_view command);
  ~ShellEnvironmentScope();
  ShellEnvironmentScope(const ShellEnvironmentScope&) = delete;
  ShellEnvironmentScope& operator=(const ShellEnvironmentScope&) = delete;

 private:
  friend std::optional<std::string> shell_environment_value(std::string_view name);
  std::set<std::string, std::less<>> may_set_;
  bool unknown_ = false;
  const ShellEnvironmentScope* outer_;
};

// The value of the parameter `name` when it is known (see above); none otherwise.
std::optional<std::string> shell_environment_value(std::string_view name);
