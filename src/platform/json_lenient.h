// Reading JSON that a peer wrote: a chat platform's answer or a helper program's line, where one
// sender's text must not make the whole value unreadable.
#pragma once

#include <optional>
#include <string_view>

#include "platform/json.h"

// json_parse, forgiving what a strict reader refuses though the value is still whole: bytes that are
// not UTF-8 and "\u" escapes of lone UTF-16 surrogates are read as U+FFFD. Text that is no JSON for other
// reasons stays unreadable.
std::optional<Json> json_parse_lenient(std::string_view text);
