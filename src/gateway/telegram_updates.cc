#include "gateway/telegram_updates.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/json_lenient.h"
#include "platform/text.h"

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks JSON text keeping track of strings and nesting only, so that it goes on through values that are no
// JSON (a bad escape, a control character inside a text, nesting deeper than a reader takes).
class RawWalker {
 public:
  explicit RawWalker(std::string_view text) : text_(text) {}

  std::size_t at() const { return i_; }
  bool done() const { return i_ >= text_.size(); }
  void blanks() {
    while (i_ < text_.size() && blank(text_[i_])) ++i_;
  }
  char peek() const { return done() ? '\0' : text_[i_]; }
  void step() { ++i_; }

  // Passes over one string starting at its opening quote; its raw text without the quotes. An unclosed
  // string runs to the end of the text.
  std::string_view string() {
    const std::size_t start = ++i_;
    while (i_ < text_.size() && text_[i_] != '"') i_ += text_[i_] == '\\' ? 2 : 1;
    const std::size_t end = std::min(i_, text_.size());
    if (i_ < text_.size()) ++i_;
    return text_.substr(start, end - start);
  }

  // Passes over one value (whatever it holds) up to the ',' or closing bracket that ends it at this level.
  void value() {
    int depth = 0;
    while (!done()) {
      const char c = peek();
      if (c == '"') {
        string();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) return;
        --depth;
      }
      if (c == ',' && depth == 0) return;
      step();
    }
  }

 private:
  std::string_view text_;
  std::size_t i_ = 0;
};
}  // namespace

std::optional<std::int64_t> telegram_first_update_id(std::string_view text) {
  constexpr std::string_view kKey = "\"update_id\"";
  const std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kKey.size();
  while (i < text.size() && blank(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  while (i < text.size() && blank(text[i])) ++i;
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), id);
  if (error != std::errc() || end == text.data() + i) return std::nullopt;
  return id;
}

std::optional<TelegramUpdatesRead> telegram_updates_read_each(std::string_view body) {
  RawWalker walk(body);
  walk.blanks();
  if (walk.peek() != '{') return std::nullopt;
  walk.step();
  // The members of the answer up to "result".
  for (;;) {
    walk.blanks();
    if (walk.peek() != '"') return std::nullopt;
    const std::string_view key = walk.string();
    walk.blanks();
    if (walk.peek() != ':') return std::nullopt;
    walk.step();
    walk.blanks();
    if (key == "result") break;
    walk.value();
    if (walk.peek() != ',') return std::nullopt;
    walk.step();
  }
  if (walk.peek() != '[') return std::nullopt;
  walk.step();
  TelegramUpdatesRead read;
  for (;;) {
    walk.blanks();
    if (walk.done() || walk.peek() == ']') break;
    const std::size_t start = walk.at();
    walk.value();
    const std::string_view element = trim(body.substr(start, walk.at() - start));
    if (!element.empty()) {
      if (auto update = json_parse_lenient(element)) {
        read.updates.push_back(std::move(*update));
      } else if (auto id = telegram_first_update_id(element)) {
        read.unreadable.push_back(*id);
      }
    }
    if (walk.peek() != ',') break;
    walk.step();
  }
  return read;
}
