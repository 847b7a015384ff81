// The one-line summary of a tool call, shown with the call while it runs and inside approval questions.
#pragma once

#include <string>
#include <string_view>

// Line breaks become blanks; over 160 characters the first 160 are kept and "…" follows.
std::string summary_clip(std::string_view text);
