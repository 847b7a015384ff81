// Writes that the disk refuses because it is full. Such a write may go in once room comes back (the user
// frees space); what must not be lost waits in memory and is tried again after a pause.
#pragma once

#include <chrono>

#include "platform/result.h"

// Whether the error is the disk refusing a write for want of room ("database or disk is full").
bool db_error_full(const CommandError& error);

// How long a write the disk refused waits before it is tried again.
std::chrono::milliseconds& db_room_retry_pause();
