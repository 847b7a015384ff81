// Small text steps that the mail readers share: one-sided trims, the control-character check of sign-in
// names, passwords and header values, and splitting at one separator.
#pragma once

#include <string_view>
#include <vector>

// Without the Unicode white space at the start (or the end).
std::string_view mail_trim_start(std::string_view text);
std::string_view mail_trim_end(std::string_view text);
// U+0000 to U+001F and U+007F to U+009F.
bool mail_control_char(char32_t cp);
bool mail_has_control(std::string_view text);
// The pieces between separators (an empty text is one empty piece).
std::vector<std::string_view> mail_split_on(std::string_view text, char separator);
