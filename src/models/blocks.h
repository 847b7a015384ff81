// Block: one part of a stored message's structured content (text, a tool call, a tool result, or a model
// provider's own block kept verbatim), its JSON form tagged by "t", and ModelTurn, one message of a model
// conversation built from blocks.
//
// Payloads are built as sorted JSON values and stored as compact text, so the stored key order is fixed
// whatever the order of writing.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.h"

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  Json input;
  bool operator==(const ToolUseBlock&) const = default;
};
struct ToolResultBlock {
  std::string id;  // the tool_use it answers
  std::string content;
  bool is_error = false;
  bool operator==(const ToolResultBlock&) const = default;
};
struct RawBlock {
  std::string provider;  // the model interface it came from ("anthropic")
  Json block;
  bool operator==(const RawBlock&) const = default;
};

using Block = std::variant<TextBlock, ToolUseBlock, ToolResultBlock, RawBlock>;

enum class TurnRole { User, Assistant };

struct ModelTurn {
  TurnRole role = TurnRole::User;
  std::vector<Block> content;
  bool operator==(const ModelTurn&) const = default;
};

// The block's JSON object: "t" and the kind's fields, nothing else.
Json block_to_json(const Block& block);
// Reads one block; the failure names the problem ("missing field `id`", an unknown tag, a wrong type).
std::expected<Block, std::string> block_deserialize(const Json& value);
// {"blocks": [...]}
Json blocks_payload_encode(const std::vector<Block>& blocks);

// The texts of the text blocks, in order, joined with "\n\n"; empty when there is none.
std::string message_text_parts(const std::vector<Block>& blocks);
