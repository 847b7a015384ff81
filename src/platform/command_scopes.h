// A control group (cgroup v2) of its own for each recorded command, where the program's own group is
// delegated to the user: the usual case when a desktop's user service manager started it, since that
// manager hands each user's part of the tree to the user. A process cannot leave its control group the
// way it leaves a process group, a session or its environment's mark, so ending the group ends everything
// the command started, however it hid. Where no such group can be made, the marks of child_groups.h are
// all there is.
//
// Each group is named after the command's tag and recorded in a folder of the data folder (the program's
// process id and start time, and the group's path), so that a start after a crash ends the groups of a
// program that is gone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

// The control group that command groups are made in: the program's own, when it may make groups there
// and move its children into them; none otherwise (then commands run without one).
const std::optional<std::filesystem::path>& command_scope_base();
// Sets the folder of the records (process-wide; the last call wins) and creates it, owner only.
void command_scopes_folder_set(const std::filesystem::path& folder);
// Makes the group for a child that has not yet run its program (it waits for our go) and moves it in,
// recorded first. False when there is no base or a step failed; the child then runs in ours.
bool command_scope_enter(pid_t pid, std::string_view tag);
// Ends every process in the group of the tag, waits (bounded) until it is empty, removes it and its
// record. Answers how many processes it held; 0 also when the tag has no group.
std::size_t command_scope_end(std::string_view tag);
// The same for every group this program made.
std::size_t command_scopes_end_all();
// Ends and removes the recorded groups of programs that are gone; keeps those of running programs.
// Answers how many groups were ended.
std::size_t command_scopes_end_left(const std::filesystem::path& folder);
