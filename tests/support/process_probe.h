// Looks at processes from tests: whether a process id is still alive (a zombie counts as gone), waiting a
// bounded time for it to go.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// True while the process exists and is not a zombie.
bool process_alive(pid_t pid);
// Polls until the process is gone or the time is up; true when gone.
bool process_wait_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));
// The living child processes of this process whose command line holds the text.
std::vector<pid_t> process_children_with(std::string_view text);

// Shell commands that each leave a sleeper running, detached in another way (in the background, in a
// session of its own, by a daemon's double fork, without the environment), write its id to `file` and
// wait until it is there.
std::vector<std::string> detaching_commands(const std::string& file);
// Shell commands that each leave a sleeper running that carries no mark of the program (started without
// its environment, or erasing it in memory), write its id to `file` and wait until it is there.
std::vector<std::string> mark_hiding_commands(const std::string& file);
// The process id written in the file; 0 when there is none.
pid_t pid_in_file(const std::filesystem::path& file);
