// A test seam of the wall clock (platform/clock.h): moves what now_ms answers, as a user who sets the
// computer's clock would, so that tests can show what a clock set back or corrected does.
#pragma once

#include <cstdint>

// Moves now_ms by `offset_ms` from the system's clock; 0 puts it back.
void clock_offset_set(std::int64_t offset_ms);
