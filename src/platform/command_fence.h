// What keeps a command in the control group it was put in (command_scopes.h). A process of the user may
// move itself into any control group the user may write to, by writing its id into that group's
// "cgroup.procs" (or "cgroup.threads"), or by starting a child straight into another group (clone3's
// CLONE_INTO_CGROUP). A fenced command and all it starts can do neither: the control group file systems
// are closed to its writes (a Landlock ruleset that lets it write, and move and link files between
// folders, everywhere else), and clone3 answers "not implemented", which makes the C library fall back
// to the older clone.
//
// The ruleset is made by the parent before the fork, since the child may only make system calls until
// its exec; the child applies it (after no-new-privileges, which it needs) and closes it at the exec.
#pragma once

#include "platform/process.h"

// A ruleset that closes every cgroup2 mount of the system to writes and leaves all else open; an empty
// descriptor where the kernel's Landlock is missing or too old to let files move between folders under
// a ruleset (before Linux 5.19), or where no cgroup2 mount is found.
UniqueFd command_fence_ruleset();

// In the forked child, system calls only: applies the ruleset and the clone3 filter. False when a step
// failed (the errno tells why).
bool command_fence_apply(int ruleset_fd);
