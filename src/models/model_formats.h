// The wire forms of a model conversation: the Anthropic Messages body and answer (spoken by the Anthropic
// service and the maker's proxy) and the OpenAI-compatible chat-completions body and answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/blocks.h"
#include "platform/json.h"
#include "platform/result.h"

// One answer of a model request.
struct ModelResponse {
  std::vector<Block> content;
  std::string stop_reason = "end_turn";
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::int64_t> credits;  // only the maker's proxy reports it
};

// One Anthropic message of a turn: tool results first, then texts that are not blank, tool calls and the
// "anthropic" raw blocks in order; none when nothing is left.
std::optional<Json> anthropic_messages(const ModelTurn& turn);
enum class Fallbacks { Allowed, NotAllowed };
Json anthropic_request_body(std::string_view model, std::string_view effort, std::string_view system_prompt,
                            const std::vector<ModelTurn>& turns, const std::vector<Json>& tools,
                            Fallbacks fallbacks);
// Never fails: what is missing or ill-typed falls back to its default.
ModelResponse anthropic_response_parse(const Json& answer);

// {"id", "type": "function", "function": {"name", "arguments"}} of a tool_use block; none for other kinds.
std::optional<Json> openai_tool_call_json(const Block& block);
// The messages of one turn: a user turn's tool results then its text, an assistant turn's text and calls.
std::vector<Json> openai_turn_messages(const ModelTurn& turn);
// The system message, then per turn its tool, user and assistant messages.
std::vector<Json> openai_chat_messages(std::string_view system_prompt, const std::vector<ModelTurn>& turns);
Json openai_request_body(std::string_view model, std::string_view system_prompt, const std::vector<ModelTurn>& turns,
                         const std::vector<Json>& tools);
// The chat-completions text of each turn, written once and reused by every later request of a run: a
// run only ever appends turns, so each request writes only the turns that are new. Cleared when the
// turns are replaced.
struct OpenAiWireCache {
  std::vector<std::string> texts;  // per turn: its messages' compact JSON texts joined with ","
  std::vector<std::size_t> bytes;  // per turn: the sum of its messages' JSON lengths
  // The run's tool list and its text, written at its first request. The list is held, and never changes,
  // so a request offering that very list needs neither to write it nor to compare it with another.
  std::shared_ptr<const std::vector<Json>> tools;
  std::string tools_text;
  // Writes the turns not written yet; starts over when the turns are fewer than those written.
  void extend(const std::vector<ModelTurn>& turns);
  // Keeps the texts of the first `count` turns only.
  void keep_first(std::size_t count);
  void clear();
  // The tool list of the run's requests.
  void tools_use(std::shared_ptr<const std::vector<Json>> list);
};
// json_dump(openai_request_body(...)), written from the cache.
std::string openai_request_text(std::string_view model, std::string_view system_prompt,
                                const std::vector<ModelTurn>& turns, const std::vector<Json>& tools,
                                OpenAiWireCache& cache);

// "MODEL_ERROR" 502 "Empty response" when the answer has no first choice.
[[nodiscard]] Result<ModelResponse> openai_response_parse(const Json& answer);
