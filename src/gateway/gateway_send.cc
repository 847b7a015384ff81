#include "gateway/gateway_send.h"

#include <fmt/format.h>

#include "gateway/bot_adapter.h"
#include "gateway/gateway_outbox.h"
#include "platform/text.h"

namespace {
Result<void> send_failed(std::string_view sentence) { return fail("GATEWAY_SEND_FAILED", sentence, 502); }

bool only_white_space(std::string_view text) { return trim(text).empty(); }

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

std::vector<std::string> text_split_chunks(std::string_view text, std::size_t limit) {
  std::vector<std::string> chunks;
  std::string current;
  std::size_t current_chars = 0;
  for (std::string_view line : lines_of(text)) {
    const std::size_t line_chars = char_count(line);
    if (!current.empty() && current_chars + line_chars > limit) {
      chunks.push_back(std::move(current));
      current.clear();
      current_chars = 0;
    }
    if (line_chars > limit) {
      std::size_t i = 0;
      while (i < line.size()) {
        std::string piece;
        for (std::size_t n = 0; n < limit && i < line.size(); ++n) utf8_append(piece, utf8_next(line, i));
        chunks.push_back(std::move(piece));
      }
      continue;
    }
    current.append(line);
    current_chars += line_chars;
  }
  if (!only_white_space(current)) chunks.push_back(std::move(current));
  if (chunks.empty()) chunks.emplace_back("(empty)");
  return chunks;
}

std::vector<std::string> gateway_text_parts(const BotAdapter& adapter, std::string_view text) {
  if (adapter.message_chars == 0) return {std::string(text)};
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
