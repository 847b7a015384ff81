// The one-line summary of a tool call, shown with the call while it runs and inside approval questions.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"

// Line breaks become blanks; over 160 characters the first 160 are kept and "…" follows.
std::string summary_clip(std::string_view text);

// The text with everything that could hide a part of it from a reader written visibly: control characters
// as escape_controls writes them, invisible and unusual blank characters (zero-width, joiners, the marks
// of direction, no-break and wide spaces, variation selectors, tags) as "\u{HHHH}", and a run of eight
// or more blanks as "[N spaces]".
std::string approval_visible(std::string_view text);

// Everything an approval of the call decides on, whole and written visibly: the summary's text uncut on
// the first line, then one line "key: value" for each other argument of the input (texts as they are,
// other values as JSON), so that nothing that changes what the call does is out of sight.
std::string tool_call_approval_detail(std::string_view tool_name, const Json& input);
