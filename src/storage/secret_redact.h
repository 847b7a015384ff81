// Where the redaction of stored secrets put its marks, for a writer that takes back a text it was shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A text with every stored secret's value replaced by kRedactedMark, as secret_values_redact gives it, with
// where each mark of the redacted text stands and what it stands for: a stored secret's value, or a mark
// that the text held itself. The values are wiped when it goes.
struct RedactedText {
  struct Mark {
    std::size_t at = 0;    // in `text`
    std::string original;  // what the original text holds there
    bool secret = false;
  };
  std::string text;
  std::vector<Mark> marks;  // in order of `at`
  bool holds_secret = false;
  RedactedText() = default;
  RedactedText(RedactedText&&) = default;
  RedactedText& operator=(RedactedText&&) = default;
  ~RedactedText();
};
RedactedText secret_values_redact_marked(std::string_view text);
