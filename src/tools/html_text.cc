/*
 * Turns HTML into plain text by regular-expression substitution, without building a document tree.
 * A page is first cut to its article or main part and cleared of navigation blocks; pages and
 * fragments then both go through html_strip and html_numeric_refs_decode, in that order. Decoding
 * comes last so that "&#60;b&#62;" ends as visible text and is not removed as a tag. The compiled
 * patterns are function-local statics, built on first use and shared by later calls.
 */
#include "tools/html_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <functional>

#include "platform/text.h"

namespace {
// RE2's \s is ASCII only; pages use the Unicode white space as well.
#define WS "[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"


struct PagePatterns {
  RE2 title{"(?is)<title[^>]*>(.*?)</title" WS "*>"};
  // The greedy group runs from the first opening tag to the last closing one, so several articles
  // are kept together with whatever stands between them.
  RE2 article{"(?is)<article\\b[^>]*>(.*)</article" WS "*>"};
  RE2 main{"(?is)<main\\b[^>]*>(.*)</main" WS "*>"};
  RE2 chrome{"(?is)<nav\\b.*?</nav" WS "*>|<footer\\b.*?</footer" WS "*>|<aside\\b.*?</aside" WS
             "*>|<header\\b.*?</header" WS "*>|<form\\b.*?</form" WS "*>"};
};

struct StripPatterns {
  RE2 invisible{"(?is)<script\\b.*?</script" WS "*>|<style\\b.*?</style" WS "*>|<noscript\\b.*?</noscript" WS
                "*>|<svg\\b.*?</svg" WS "*>|<head\\b.*?</head" WS "*>"};
  // A break needs a bare tag name with optional white space and slash; "<br class=...>" falls
  // through to any_tag and leaves no newline.
  RE2 line_break{"(?i)<" WS "*(br|/p|/div|/li|/h[1-6]|/tr|/section|/article)" WS "*/?>"};
  RE2 any_tag{"(?s)<[^>]*>"};
  RE2 blank_lines{"\\n" WS "*\\n" WS "*\\n+"};
};

const PagePatterns& page_patterns() {
  static const PagePatterns patterns;
  return patterns;
}
const StripPatterns& strip_patterns() {
  static const StripPatterns patterns;
  return patterns;
}
const RE2& numeric_ref() {
  // The digit limits keep std::stoul in html_numeric_refs_decode from overflowing, and the
  // character classes keep it from meeting a non-digit.
  static const RE2 re("&#(x[0-9a-fA-F]{1,6}|[0-9]{1,7});");
  return re;
}

// Replaces every match of `re` by what `with` makes of it (group 1 when the pattern has one).
std::string replace_each(std::string_view text, const RE2& re,
                         const std::function<std::string(std::string_view whole, std::string_view group)>& with) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  std::size_t pos = 0;
  int groups = std::min(re.NumberOfCapturingGroups(), 1);
  re2::StringPiece found[2];
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, found, 1 + groups)) {
    std::size_t at = static_cast<std::size_t>(found[0].data() - text.data());
    out.append(text.substr(pos, at - pos));
    std::string_view group = groups ? std::string_view(found[1].data(), found[1].size()) : std::string_view();
    out += with(std::string_view(found[0].data(), found[0].size()), group);
    pos = at + found[0].size();
    // After an empty match one character is copied and stepped over; otherwise the same position
    // would match forever.
    if (found[0].empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string replace_all(std::string_view text, const RE2& re, std::string_view by) {
  return replace_each(text, re, [&](std::string_view, std::string_view) { return std::string(by); });
}

// The result is built apart from the text being searched, so inserted text is not searched again
// within one call.
void replace_literal(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
    out.append(text, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(text, pos);
  text = std::move(out);
}

std::string strip_then_decode(std::string_view html) { return html_numeric_refs_decode(html_strip(html)); }

// The returned view points into `text`, which must outlive it. No match gives an empty view, which
// is why html_page_text asks has_match first.
std::string_view group1(const RE2& re, std::string_view text) {
  re2::StringPiece found[2];
  re2::StringPiece input(text.data(), text.size());
  if (!re.Match(input, 0, text.size(), RE2::UNANCHORED, found, 2)) return {};
  return std::string_view(found[1].data() ? found[1].data() : "", found[1].size());
}

bool has_match(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}
}  // namespace

std::string html_strip(std::string_view fragment) {
  const StripPatterns& p = strip_patterns();
  // Script and style blocks go while their tags still mark where they end, and breaks become
  // newlines before any_tag would delete them. The blank keeps the words on both sides of a
  // removed block apart.
  std::string text = replace_all(fragment, p.invisible, " ");
  text = replace_all(text, p.line_break, "\n");
  text = replace_all(text, p.any_tag, "");
  replace_literal(text, "&nbsp;", " ");
  // Each replacement sees the result of the one before: "&amp;lt;" becomes "&lt;" here and "<" in
  // the next step.
  replace_literal(text, "&amp;", "&");
  replace_literal(text, "&lt;", "<");
  replace_literal(text, "&gt;", ">");
  replace_literal(text, "&quot;", "\"");
  replace_literal(text, "&#39;", "'");
  std::string joined;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    if (!first) joined += '\n';
    joined += trim(std::string_view(text).substr(start, end - start));
    first = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Lines are already trimmed here, so a run of three or more newlines folds into two, which is
  // one blank line.
  joined = replace_all(joined, p.blank_lines, "\n\n");
  return std::string(trim(joined));
}

std::string html_numeric_refs_decode(std::string_view text) {
  return replace_each(text, numeric_ref(), [](std::string_view, std::string_view code) {
    unsigned long value = code.front() == 'x' ? std::stoul(std::string(code.substr(1)), nullptr, 16)
                                              : std::stoul(std::string(code), nullptr, 10);
    std::string out;
    // Surrogates and values above 0x10FFFF have no UTF-8 form, so the whole reference is replaced
    // by nothing; 1114112 is 0x110000, the first value past the end.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return out;
    utf8_append(out, static_cast<char32_t>(value));
    return out;
  });
}

std::string html_fragment_text(std::string_view fragment) {
  std::string text = strip_then_decode(fragment);
  return fmt::format("{}", fmt::join(split_whitespace(text), " "));
}

std::string html_page_text(std::string_view page) {
  const PagePatterns& p = page_patterns();
  std::string title;
  if (has_match(p.title, page)) title = strip_then_decode(group1(p.title, page));
  std::string_view main_part = page;
  if (has_match(p.article, page)) main_part = group1(p.article, page);
  else if (has_match(p.main, page)) main_part = group1(p.main, page);
  std::string text = strip_then_decode(replace_all(main_part, p.chrome, " "));
  // A short result suggests the chosen part is not the real content, so the whole page is used
  // instead, navigation included. The count is in characters of the finished text, not of the
  // markup.
  if (char_count(text) < 200) text = strip_then_decode(page);
  std::string_view trimmed_title = trim(title);
  if (trimmed_title.empty()) return text;
  return "# " + std::string(trimmed_title) + "\n\n" + text;
}
