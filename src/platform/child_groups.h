// The process groups of running commands, recorded in a folder of the data folder, so that the next start
// after a crash (or a kill -9) can end what the dead program left running.
//
// One file per group, named by the group's number, holds the boot, the recording program (its process id
// and start time) and the start time of the group's first process. A record is believed only when all of
// that still fits: same boot, the recording program gone, and the group's number not taken by an
// unrelated process since, so that a start never signals what is not ours.
//
// A group is left easily (setsid, a daemon's double fork), so every child also carries a tag in its
// environment, which what it starts inherits: "{folder}.{pid}.{start}.{n}", the records folder's key, the
// program's process id and start time, and the child's number. The program is the child subreaper of all
// it starts, so that whatever a child leaves behind stays in the program's own tree while it runs: a
// command's leftovers are found there by their tag (and below a tagged process, also when they dropped
// the environment), and at the next start after a crash by the tags of this folder whose program is gone.
// No other process is ever signalled: the tree of a running program is its own, and a dead program's tag
// names its folder and its instance.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The environment variable that holds a child's tag.
inline constexpr std::string_view kChildTagVariable = "KESTROVA_AGENT_CHILD";

// Sets the folder that new records go to (process-wide; the last call wins) and creates it, owner only;
// new tags name this folder from now on.
void child_groups_folder_set(const std::filesystem::path& folder);
// Records the group led by `pgid`; the file written, or none when no folder is set or the write failed.
std::optional<std::filesystem::path> child_group_note(pid_t pgid);
// Removes one record.
void child_group_forget(const std::filesystem::path& record);
// Kills (SIGKILL) every recorded group whose recording program is gone, and removes the records that no
// longer name a live group of ours; then every process of the user tagged for this folder by a program
// that is gone, with what runs below it. Answers how many groups and processes were signalled.
std::size_t child_groups_kill_left(const std::filesystem::path& folder);

// A tag for a new child of this program. The first makes the program the child subreaper of all it
// starts.
std::string child_tag_new();
// Kills every process in the program's tree that carries the tag, with everything below it, and reaps
// those that were handed to the program. Answers how many were signalled.
std::size_t child_tag_kill(std::string_view tag);
// The same for every tag of this program: nothing it started outlives it.
std::size_t child_tags_kill_all();

// The start time of a live process (clock ticks since boot); none when it is gone.
std::optional<unsigned long long> process_start_time(pid_t pid);

// Marks a process started for the user that is meant to outlive the program (an application opened for
// an address): child_descendants_kill_all leaves it and what runs below it.
void child_spare(pid_t pid);
// Kills every process below the program, whatever its mark (the program is their subreaper, so all that
// its children left behind is there), but the spared ones: nothing the agent started outlives a clean
// exit. Answers how many were signalled.
std::size_t child_descendants_kill_all();

// Forks with the child entered among the program's own children before any reaping can see it: the
// process layer's only fork. The child runs `in_child`, which must only exec or exit and never returns.
// With `borrow_memory` the child runs in our memory, this thread waiting, until its exec (vfork): no copy
// of a large program's page tables and no copy-on-write faults after it; such a child must not wait for
// anything of ours before its exec.
pid_t child_fork_known(bool borrow_memory, const std::function<void()>& in_child);
// The child was reaped by its owner.
void child_known_forget(pid_t pid);
// Reaps the processes that were handed to the program (it is their subreaper) and have ended, never one
// that the program started itself or that shares its process group.
void child_orphans_reap();
