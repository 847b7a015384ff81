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

#include "platform/json.h"

// {"title", "url", "text", "truncated", "elements"} of the page (or of the selected part's text), or
// {"error": "No element matches {selector}"}.
std::string browser_read_script(const std::optional<std::string>& selector, std::size_t max_chars);
// The opening shared by the scripts below: finds the element of "ref", "selector" or "text_match" of the
// tool input, or ends the script with {"error": ...}.
std::string browser_element_locator(const Json& input);
// {"tag", "type", "submit", "secret", "label", "editable"} of the element.
std::string browser_describe_script(const Json& input);
// Clicks the element: {"ok": true}.
std::string browser_click_script(const Json& input);
// Focuses the element and, with clear, selects its content: {"ok": whether it has the focus}.
std::string browser_focus_script(const Json& input, bool clear);

// The page-read result as the text of a tool result; its "error" as the error.
std::expected<std::string, std::string> browser_page_text(const Json& result);
