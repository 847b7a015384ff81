// One program per data folder. Two programs on one folder would each answer the chats' waiting messages,
// each send the outbox and each end the other's commands as "left over", so whichever program starts (the
// desktop window or the headless harness, from any session) takes an advisory lock on a file in the folder
// before it opens the database or writes anything, and holds it while its application state lives, which
// in a running program is until the process ends.
//
// The lock is the kernel's (flock): it goes with the process however it ends, a kill -9 or a crash
// included, so a lock file left behind never blocks the next start. It is taken on the file, not on the
// path, so the same folder reached through a symbolic link or a bind mount is the same lock. The
// descriptor is closed on exec: no child holds the folder after the program is gone. Several application
// states of one process on one folder share the process's lock.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/result.h"

// The lock file in the data folder; it holds the process id of the program that holds the lock.
inline constexpr std::string_view kDataFolderLockName = "agent.lock";
// The error code of a folder that another program holds.
inline constexpr std::string_view kDataFolderInUseCode = "DATA_FOLDER_IN_USE";

// The held lock: released when the last holder of this process lets it go.
struct DataFolderLock;
using DataFolderLockRef = std::shared_ptr<const DataFolderLock>;

// Creates the data folder (owner only) when it is missing and takes its lock without waiting. Another
// program holding it answers DATA_FOLDER_IN_USE (409) with a sentence for the user that names the folder
// and that program. A file system that keeps no locks (some network shares) cannot tell: the folder is
// used unlocked, with a warning on standard error, as before. A lock file that cannot be opened at all is
// an error.
[[nodiscard]] Result<DataFolderLockRef> data_folder_lock(const std::filesystem::path& data_dir);
