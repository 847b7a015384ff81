// Reading a shell command as the shell will run it, to find destructive acts that a plain text search
// misses: another spelling of the same options, quoted or escaped words, a wrapper such as sudo or env in
// front, a command inside $(...), backticks or `sh -c`, or a later stage of a pipeline.
#pragma once

#include <string>
#include <string_view>

// Whether the command, or a command inside it, destroys. Every word is first brought to one spelling
// (shell_word_normalise.h, shell_environment.h), so that each rule below holds for every spelling of its
// act. `text_check` (the destructive-command patterns)
// is tried on the command as written and with its quotes and escapes removed, and then each simple
// command is read word by word, after wrappers such as sudo, env or command: a recursive rm of the root,
// the home folder or everything in the working folder (options in any group or place, "--", quoted
// targets, trailing "/", "/." or "/*"), a write onto a disk, formatting or partitioning, gaining root, a
// download piped or substituted into an interpreter, mode 777 on an absolute path, a forced git push, a
// hard reset, a forced git clean, turning the computer off, or a fork bomb under any name. What cannot be
// read before the command runs (shell_runtime_rules.h) counts as destructive unless it is ruled out.
bool shell_command_destructive(std::string_view command, bool (*text_check)(std::string_view));
