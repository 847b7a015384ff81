// One spelling for each word of a command, made before any approval rule reads it, so that a rule
// written for one spelling holds for all of them: a path as the kernel resolves it ("//", "/./", "..",
// /proc/self/root, /proc/self/cwd, a symbolic link that an earlier part of the same command made), and
// the string that `env -S` splits into words as those words.
#pragma once

#include <vector>

#include "tools/shell_words.h"

void shell_normalise_words(std::vector<ShellToken>& tokens);
