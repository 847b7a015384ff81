// The scripts that the browser tools run inside the page, and the text the model gets of a page.
//
// The page-read script numbers the visible interactive elements by writing "data-kva-ref" into them, so a
// later click or typing can name one by its number ("ref"), by a CSS selector or by its visible text. Each
// script is one expression whose value is a plain object; arguments go in as JSON literals.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

// {"title", "url", "text", "truncated", "elements"} of the page (or of the selected part's text), or
// {"error": "No element matches {selector}"}.
std::string browser_read_script(const std::optional<std::string>& selector, std::size_t max_chars);
// The opening shared by the scripts below: finds the element of "ref", "selector" or "text_match" of the
// tool input, or ends the script with {"error": ...}.
std::string browser_element_locator(const Json& input);
// {"tag", "type", "submit", "secret", "label", "editable"} of the element.
std::string browser_describe_script(const Json& input);
// The acts below judge the element in the same task that acts on it, against `expected` (an object of
// some of the properties the describe script answers, or null for no check): when one differs they do
// nothing and answer {"changed": its name}.
//
// Clicks the element: {"ok": true}.
std::string browser_click_script(const Json& input, const Json& expected);
// Focuses the element, selects its content with `clear`, and types `text` into it there: {"ok": true}.
// With `enter_guard`, the next Enter key is let through only to this element while it still is as
// expected; window[enter_guard] then says "passed" or "refused" (browser_enter_outcome_script).
std::string browser_type_script(const Json& input, const Json& expected, std::string_view text, bool clear,
                                const std::optional<std::string>& enter_guard);
// {"outcome": "passed", "refused" or null (no Enter reached the check)}; forgets it, and takes away a
// check that no Enter reached.
std::string browser_enter_outcome_script(const std::string& enter_guard);

// The page-read result as the text of a tool result; its "error" as the error.
std::expected<std::string, std::string> browser_page_text(const Json& result);
