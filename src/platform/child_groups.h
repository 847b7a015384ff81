// The process groups of running commands, recorded in a folder of the data folder, so that the next start
// after a crash (or a kill -9) can end what the dead program left running.
//
// One file per group, named by the group's number, holds the boot, the recording program (its process id
// and start time) and the start time of the group's first process. A record is believed only when all of
// that still fits: same boot, the recording program gone, and the group's number not taken by an
// unrelated process since, so that a start never signals what is not ours.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>

// Sets the folder that new records go to (process-wide; the last call wins) and creates it, owner only.
void child_groups_folder_set(const std::filesystem::path& folder);
// Records the group led by `pgid`; the file written, or none when no folder is set or the write failed.
std::optional<std::filesystem::path> child_group_note(pid_t pgid);
// Removes one record.
void child_group_forget(const std::filesystem::path& record);
// Kills (SIGKILL) every recorded group whose recording program is gone, and removes the records that no
// longer name a live group of ours. Answers how many groups were signalled.
std::size_t child_groups_kill_left(const std::filesystem::path& folder);
