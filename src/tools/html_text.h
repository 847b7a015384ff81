// HTML to plain text for web fetch and web search: the readable text of a page, a one-line text of a
// fragment (search titles and snippets), and numeric character references decoded.
#pragma once

#include <string>
#include <string_view>

// Tags and invisible blocks out, line structure kept, blank-line runs collapsed, trimmed.
std::string html_strip(std::string_view fragment);
// "&#x41;" and "&#65;" become their character; a code that is no Unicode scalar value disappears.
std::string html_numeric_refs_decode(std::string_view text);
// One line: stripped, decoded, every run of white space one blank.
std::string html_fragment_text(std::string_view fragment);
// The page's article (else main part, else everything) without navigation chrome, with "# {title}" first.
std::string html_page_text(std::string_view page);
