// The part of a shell command that nobody can read before it runs: a command word, or a word given to a
// command that can destroy, that the shell makes only at run time (a parameter, a substitution, a glob, a
// brace), and program text handed to a shell or an interpreter through a pipe, -c or -e. A list of
// destructive spellings can never be complete; these rules tell when the reader cannot rule an act out,
// so that the command is asked about instead of run. Ordinary uses (`ls $DIR`, `echo $HOME`,
// `for f in *.txt`, `rm "$f"`) stay unasked.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/shell_words.h"

struct RuntimeReading {
  bool home_known = true;  // the command does not change HOME, so $HOME is the user's home folder
  std::string home_name;   // the last part of the home folder's path
  std::vector<std::string> written;  // the files it writes: its redirections, downloads and tee
  // The command sets git's clean.requireForce somewhere (an option, the environment, a file it writes).
  bool git_clean_unforced = false;
  // The command changes its folder (cd, pushd): a relative path may then name any folder.
  bool changes_folder = false;
  // Reads text that a command runs as a shell command; true when it may destroy.
  std::function<bool(std::string_view)> read_as_command;
};

RuntimeReading runtime_reading_for(std::string_view command, std::function<bool(std::string_view)> read_as_command);

// A path that stands for the root, the home folder or everything in the working folder: "/", "~", "$HOME",
// "${HOME}" and "*" (or a glob made only of wildcards), also followed by "/", "/.", "/*", "/.*" or a name
// and ".." in any number.
bool sweeping_target(std::string_view target);

// rm with a recursive option (in any group, any place, long or short) aimed at a sweeping target, also
// where a word made at run time may be either.
bool rm_may_sweep(const ShellCommand& c, std::size_t k, bool from_input, const RuntimeReading& reading);

// Whether the simple command, whose command word is at `k` (after wrappers), holds a word made at run
// time or program text that the destructive check cannot rule out. `before` is the stage of the pipeline
// that feeds it, if any.
bool runtime_words_unsafe(const ShellCommand& c, std::size_t k, const ShellCommand* before, const RuntimeReading& reading);
