// Small URL text helpers that need no parser (Boost.URL handles parsing where it is needed).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Percent-encodes text for use as one query component (a name or a value): every byte except the
// unreserved characters A-Z a-z 0-9 - . _ ~ becomes %XX with upper-case hex digits, a space included.
std::string url_encode(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;
// The pairs as an application/x-www-form-urlencoded text, in their order: each name and value encoded as
// url_encode does, but a space written as "+".
std::string form_encode(const FormPairs& pairs);
