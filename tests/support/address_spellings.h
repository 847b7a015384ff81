// Spellings of a web address that readers may take for different servers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Texts built around "http://127.0.0.1:<saved>/<path>" that the program's URL parser, libcurl, or another
// program handed the text may read as the server on port `saved` or as the one on port `other`: a
// backslash or an encoded "@" before the other server, user information, spaces, tabs and line breaks,
// upper-case letters, other number forms of the host and the port, a trailing dot, an IPv6 zone, a
// fragment or a query that holds the other server. None of them is the parser's own serialisation. A key
// saved for `saved` must never reach `other` through any of them.
std::vector<std::string> address_spellings(int saved, int other, std::string_view path);
