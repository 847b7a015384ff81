// The wall clock of every stored time.
#pragma once

#include <cstdint>

// Milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t now_ms();
