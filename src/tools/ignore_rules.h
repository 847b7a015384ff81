// The rules of one .gitignore, .ignore or git exclude file, compiled into one RE2 set.
//
// A path is matched relative to the folder the file applies to. The last rule that matches decides:
// an ignore rule ignores, a "!" rule takes a path back in; no matching rule says nothing.
#pragma once

#include <re2/set.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class IgnoreVerdict { None, Ignore, Keep };

struct IgnoreRule {
  bool negated = false;
  bool dir_only = false;
};

struct IgnoreFile {
  std::vector<IgnoreRule> rules;
  std::unique_ptr<RE2::Set> set;  // absent when the file holds no usable rule
};

// Parses the text of an ignore file. Lines that cannot be translated are skipped, as git does.
std::shared_ptr<const IgnoreFile> ignore_file_parse(std::string_view text);
// Reads and parses a file; none when it cannot be read or holds no rule.
std::shared_ptr<const IgnoreFile> ignore_file_load(const std::string& path);

IgnoreVerdict ignore_file_match(const IgnoreFile& file, std::string_view relative_path, bool is_dir);

// The user's global git excludes file (core.excludesFile of the git configuration, else
// $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore), read once per process.
std::shared_ptr<const IgnoreFile> git_global_excludes();
