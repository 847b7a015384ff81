/*
 * Converts blocks to and from their JSON form and joins the text blocks of a message. On reading,
 * block_deserialize checks the object and its tag, then read_kind takes the fields of that kind
 * through the typed readers, and the first problem travels up as text. On writing, block_to_json
 * emits only the fields a kind defines, so a key ignored on reading is gone once the block is
 * written again.
 */
#include "models/blocks.h"

#include <fmt/format.h>

#include "platform/result.h"

namespace {
// Merges several lambdas into one visitor. With no catch-all among them in block_to_json, a new
// kind of Block does not compile until it gets its own lambda.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

using ReadResult = std::expected<Block, std::string>;

// The key's value; "missing field `{key}`" when the object lacks it.
std::expected<const Json*, std::string> field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  // Points into the object, which must outlive the result. A key holding null counts as present.
  return &*it;
}

std::expected<std::string, std::string> text_field(const Json& object, const char* key) {
  const Json* value = TRY(field(object, key));
  if (!value->is_string()) return std::unexpected(json_invalid_type(*value, "a string"));
  return value->get<std::string>();
}

std::expected<bool, std::string> bool_field(const Json& object, const char* key) {
  const Json* value = TRY(field(object, key));
  // Nothing is converted: 0 for is_error is refused, not read as false.
  if (!value->is_boolean()) return std::unexpected(json_invalid_type(*value, "a boolean"));
  return value->get<bool>();
}

// Propagates the failure of a field reader, else yields its value.
ReadResult read_kind(const std::string& tag, const Json& v) {
  // Tags match exactly, so "Text" falls through to the error at the end. Fields are read in a
  // fixed order, so a tool_use with only an id is reported as lacking `name`, not `input`.
  if (tag == "text") return TextBlock{TRY(text_field(v, "text"))};
  if (tag == "tool_use") {
    ToolUseBlock b;
    b.id = TRY(text_field(v, "id"));
    b.name = TRY(text_field(v, "name"));
    // Any JSON value is accepted and copied, null included.
    b.input = *TRY(field(v, "input"));
    return b;
  }
  if (tag == "tool_result") {
    ToolResultBlock b;
    b.id = TRY(text_field(v, "id"));
    b.content = TRY(text_field(v, "content"));
    b.is_error = TRY(bool_field(v, "is_error"));
    return b;
  }
  if (tag == "raw") {
    RawBlock b;
    b.provider = TRY(text_field(v, "provider"));
    b.block = *TRY(field(v, "block"));
    return b;
  }
  // The list of kinds is plain text and has to be kept in step with the branches above.
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `text`, `tool_use`, `tool_result`, `raw`", tag));
}
}  // namespace

Json block_to_json(const Block& block) {
  return std::visit(Overload{
                        [](const TextBlock& b) { return Json{{"t", "text"}, {"text", b.text}}; },
                        [](const ToolUseBlock& b) {
                          return Json{{"t", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", b.input}};
                        },
                        [](const ToolResultBlock& b) {
                          return Json{
                              {"t", "tool_result"}, {"id", b.id}, {"content", b.content}, {"is_error", b.is_error}};
                        },
                        [](const RawBlock& b) {
                          return Json{{"t", "raw"}, {"provider", b.provider}, {"block", b.block}};
                        },
                    },
                    block);
}

std::expected<Block, std::string> block_deserialize(const Json& value) {
  if (!value.is_object()) return std::unexpected(json_invalid_type(value, "internally tagged enum Block"));
  // The tag is looked up by key, so it may stand anywhere in the object.
  const Json* tag = TRY(field(value, "t"));
  if (!tag->is_string()) return std::unexpected(json_invalid_type(*tag, "variant identifier"));
  return read_kind(tag->get<std::string>(), value);
}

Json blocks_payload_encode(const std::vector<Block>& blocks) {
  // Starts as an array so that no blocks give {"blocks":[]} rather than null.
  Json list = Json::array();
  for (const Block& block : blocks) list.push_back(block_to_json(block));
  return Json{{"blocks", std::move(list)}};
}

std::string message_text_parts(const std::vector<Block>& blocks) {
  std::string out;
  bool first = true;
  for (const Block& block : blocks) {
    const auto* text = std::get_if<TextBlock>(&block);
    if (!text) continue;
    // The flag, not an empty `out`, decides on the separator: the texts "" and "a" give "\n\na".
    if (!first) out += "\n\n";
    out += text->text;
    first = false;
  }
  return out;
}
