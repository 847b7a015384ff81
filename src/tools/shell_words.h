// Reading a shell command into words and simple commands the way the shell splits it, for the approval
// rules: quotes and escapes removed, and for each word what the shell makes of it only when it runs
// (parameters, command substitutions, globs and braces). The lines of a here-document are kept as its
// text, not read as commands.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

struct ShellToken {
  enum Kind { Word, Op, Redirect } kind = Word;
  std::string text;               // a word without its quotes and escapes, or the operator
  std::vector<std::string> subs;  // the commands of the $(...), `...` and <(...) inside a word
  // Each character of `text`: 'u' unquoted, 'd' inside double quotes, 'l' taken literally (single
  // quotes, an escape, $'...').
  std::string how;
  // Where parameters and substitutions stand in `text`, as [begin, end) pairs; `home` tells the ones
  // that are only $HOME or ${HOME}.
  std::vector<std::pair<std::size_t, std::size_t>> expansions;
  std::vector<bool> home;
  bool splits = false;  // an expansion outside double quotes, or "$@" / "${a[@]}": may become many words
  std::string here_body;  // for the word after "<<": the lines of the here-document it ends
};

// One simple command: its words and where its output goes.
struct ShellCommand {
  std::vector<const ShellToken*> words;
  std::vector<std::string> written;              // targets of redirections that write
  std::vector<const ShellToken*> written_words;  // the same, as words
  std::vector<const ShellToken*> here_strings;   // the words after <<<
  bool here_doc = false;                         // standard input is a here-document (<<)
  std::string here_body;                         // its lines
};

// The words and operators of a command, each word in one spelling (shell_word_normalise.h).
std::vector<ShellToken> shell_lex(std::string_view command);
// The pipelines of the command, each a list of simple commands joined by "|".
std::vector<std::vector<ShellCommand>> shell_pipelines(const std::vector<ShellToken>& tokens);

bool shell_one_of(std::string_view word, std::initializer_list<std::string_view> names);
std::string_view shell_base_name(std::string_view word);
bool shell_is_assignment(std::string_view word);
bool shell_is_option(std::string_view word);
// Words that run the command after them (sudo, env, nice, xargs, ...): the index of the command that
// really runs. `elevated` is set when one of them gains root; `from_input` when one of them (xargs) adds
// words read from its input.
std::size_t shell_command_start(const std::vector<std::string>& argv, bool& elevated, bool* from_input = nullptr);

// Whether the shell makes the word at run time: a parameter or substitution (other than $HOME when
// `home_known`), an unquoted glob character, or a brace expansion.
bool shell_word_made_at_run_time(const ShellToken& word, bool home_known);
// Whether the character at `at` belongs to a parameter or substitution of the word.
bool shell_inside_expansion(const ShellToken& word, std::size_t at);
// Whether the word holds a parameter or substitution (other than $HOME when `home_known`).
bool shell_word_expands(const ShellToken& word, bool home_known);
// Whether the word holds an unquoted "*", "?" or "[".
bool shell_word_globs(const ShellToken& word);
// Whether the word holds an unquoted brace expansion ("{a,b}", "{1..9}").
bool shell_word_braces(const ShellToken& word);
// The text after the word's last parameter or substitution (all of it when it has none).
std::string_view shell_word_tail(const ShellToken& word, bool home_known);
// Whether the word begins with a parameter or substitution.
bool shell_word_begins_expanded(const ShellToken& word, bool home_known);
