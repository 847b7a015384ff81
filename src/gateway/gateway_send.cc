#include "gateway/gateway_send.h"

#include <algorithm>

#include <fmt/format.h>

#include "gateway/bot_adapter.h"
#include "gateway/gateway_outbox.h"
#include "platform/text.h"

namespace {
Result<void> send_failed(std::string_view sentence) { return fail("GATEWAY_SEND_FAILED", sentence, 502); }

// What is sent in place of a text of white space alone.
constexpr std::string_view kEmptyText = "(empty)";

bool only_white_space(std::string_view text) { return trim(text).empty(); }

std::size_t utf16_units(char32_t cp) { return cp > 0xFFFF ? 2 : 1; }

// Splits after each line feed; the last line may have none, and no empty line follows a final one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, take));
    text.remove_prefix(take);
  }
  return lines;
}
}  // namespace

std::size_t text_utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) units += utf16_units(utf8_next(text, i));
  return units;
}

std::vector<std::string> text_split_chunks(std::string_view text, std::size_t limit) {
  // A character of two units still fits a part of its own.
  limit = std::max<std::size_t>(limit, 2);
  std::vector<std::string> chunks;
  // Every part leaves through here. One of white space alone is never sent: the platforms refuse it (or show
  // an empty message), and a refused part would end the reply before the parts after it.
  auto emit = [&chunks](std::string& chunk) {
    if (!only_white_space(chunk)) chunks.push_back(std::move(chunk));
    chunk.clear();
  };
  std::string current;
  std::size_t current_units = 0;
  // Telegram measures its limit in UTF-16 code units. Counting so for every platform keeps each part inside
  // its platform's limit, whichever way the platform counts.
  for (std::string_view line : lines_of(text)) {
    const std::size_t line_units = text_utf16_length(line);
    if (current_units + line_units > limit) {
      emit(current);
      current_units = 0;
    }
    if (line_units > limit) {
      std::size_t i = 0;
      while (i < line.size()) {
        std::string piece;
        std::size_t units = 0;
        while (i < line.size()) {
          std::size_t next = i;
          const char32_t cp = utf8_next(line, next);
          if (units + utf16_units(cp) > limit) break;
          utf8_append(piece, cp);
          units += utf16_units(cp);
          i = next;
        }
        emit(piece);
      }
      continue;
    }
    current.append(line);
    current_units += line_units;
  }
  emit(current);
  if (chunks.empty()) chunks.emplace_back(kEmptyText);
  return chunks;
}

std::vector<std::string> gateway_text_parts(const BotAdapter& adapter, std::string_view text) {
  if (adapter.message_chars == 0) return {only_white_space(text) ? std::string(kEmptyText) : std::string(text)};
  return text_split_chunks(text, adapter.message_chars);
}

Result<void> gateway_send(AppCore& core, std::string_view platform, std::string_view chat_id, std::string_view text,
                          const Cancel* stop) {
  const BotAdapter* adapter = bot_adapter_find(platform);
  if (!adapter) return send_failed(fmt::format("Unknown platform {}", platform));
  return gateway_outbox_send(core, OutboxEntry{.platform = std::string(platform),
                                               .chat_id = std::string(chat_id),
                                               .parts = gateway_text_parts(*adapter, text)},
                             stop);
}
