/*
 * Turns what an MCP server sends into data that a model request can carry. Tool lists are read
 * page by page through a callback, and each entry is parsed with its schema brought into shape.
 * The listing does not apply the per-server bounds itself, so mcp_tools_bound has to run on its
 * result; the counts it returns are what the notice puts into words. Call results take a separate
 * path that flattens their content items into one text. No state is kept between calls, and JSON
 * of the wrong shape is skipped or given a default, so a failing page is the one error that comes
 * out.
 */
#include "mcp/mcp_tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "platform/json_fields.h"
#include "platform/text.h"

Json mcp_input_schema(const Json* schema) {
  const Json plain{{"type", "object"}};
  if (!schema || !schema->is_object()) return plain;
  auto type = schema->find("type");
  // A "type" given as an array, such as ["object","null"], is unequal to "object" too, so that
  // whole schema is replaced, its properties included.
  if (type != schema->end() && *type != "object") return plain;
  Json out = *schema;
  // `type` points into the caller's schema, not into `out`, so it is still valid after the changes
  // made to the copy.
  if (type == schema->end()) out["type"] = "object";
  if (auto properties = out.find("properties"); properties != out.end() && !properties->is_object()) out.erase(properties);
  if (auto required = out.find("required"); required != out.end()) {
    // all_of holds for an empty array, so "required": [] stays. Only the top level is checked;
    // nested schemas pass as they are.
    const bool texts = required->is_array() && std::ranges::all_of(*required, [](const Json& v) { return v.is_string(); });
    if (!texts) out.erase(required);
  }
  return out;
}

std::optional<McpToolSpec> mcp_tool_parse(const Json& entry) {
  auto name = json_raw_str_arg(entry, "name");
  if (!name) return std::nullopt;
  auto schema = entry.find("inputSchema");
  return McpToolSpec{std::move(*name), json_str_arg(entry, "description"),
                     mcp_input_schema(schema == entry.end() ? nullptr : &*schema)};
}

namespace {
// The bytes a text takes in a request: as a JSON string, with its quotes and escapes (a control character
// becomes six bytes).
std::size_t json_text_bytes(std::string_view text) { return json_dump(Json(text)).size(); }
}  // namespace

std::size_t mcp_tool_def_bytes(const McpToolSpec& tool) {
  // {"a", "b", {"type":"object"}} takes 3 + 3 + 17 = 23 bytes. mcp_tools_bound adds up the same
  // three parts on its own, so the two sums must change together.
  return json_text_bytes(tool.name) + json_text_bytes(tool.description) + json_dump(tool.input_schema).size();
}

// Works in place: kept tools move down to the front of the vector in their order, and `kept` never
// passes `i`.
McpToolsBounded mcp_tools_bound(std::vector<McpToolSpec>& tools) {
  McpToolsBounded bounded;
  std::size_t kept = 0;
  std::size_t bytes = 0;  // of the kept tools' definitions
  for (std::size_t i = 0; i < tools.size(); ++i) {
    McpToolSpec& tool = tools[i];
    // Checked first, so a tool after the hundredth kept one counts here even when its schema is
    // too large as well.
    if (kept == kMcpToolsMax) {
      ++bounded.over_count;
      continue;
    }
    // The count doubles as a latch: once one tool has passed the total, every later one is left
    // out, however small. `kept` then stops growing, so over_count and over_bytes are never both
    // above zero.
    if (bounded.over_bytes) {
      ++bounded.over_bytes;
      continue;
    }
    const std::size_t schema_bytes = json_dump(tool.input_schema).size();
    if (schema_bytes > kMcpSchemaMaxBytes) {
      ++bounded.schema_too_large;
      continue;
    }
    const bool cut = char_count(tool.description) > kMcpDescriptionMaxChars;
    // The cut goes into a local text because the shortened size decides whether the tool fits. The
    // tool is changed, and the cut counted, only once it is kept.
    std::string description = cut ? truncate_chars(tool.description, kMcpDescriptionMaxChars) : std::string();
    const std::size_t def_bytes = json_text_bytes(tool.name) + json_text_bytes(cut ? description : tool.description) + schema_bytes;
    if (bytes + def_bytes > kMcpServerToolsMaxBytes) {
      ++bounded.over_bytes;
      continue;
    }
    bytes += def_bytes;
    if (cut) {
      tool.description = std::move(description);
      ++bounded.descriptions_cut;
    }
    // Without the test, a tool that stays in its place would be moved onto itself, which may leave
    // its strings empty.
    if (kept != i) tools[kept] = std::move(tool);
    ++kept;
  }
  tools.resize(kept);
  return bounded;
}

// mcp_tools_bound leaves pages_left and over_request_bytes at their defaults, so their parts
// appear only when a caller has set them.
std::string mcp_tools_bound_notice(std::string_view source, const McpToolsBounded& bounded) {
  auto tools = [](std::size_t n) { return fmt::format("{} {}", n, n == 1 ? "tool" : "tools"); };
  auto was = [](std::size_t n) { return n == 1 ? "was" : "were"; };
  std::vector<std::string> parts;
  if (bounded.over_count)
    parts.push_back(fmt::format("{} past the first {} {} left out", tools(bounded.over_count), kMcpToolsMax,
                                was(bounded.over_count)));
  if (bounded.schema_too_large)
    parts.push_back(fmt::format("{} with an input schema over {} KiB {} left out", tools(bounded.schema_too_large),
                                kMcpSchemaMaxBytes / 1024, was(bounded.schema_too_large)));
  if (bounded.over_bytes)
    parts.push_back(fmt::format("{} past the first {} KiB of tool definitions {} left out", tools(bounded.over_bytes),
                                kMcpServerToolsMaxBytes / 1024, was(bounded.over_bytes)));
  if (bounded.over_request_bytes)
    parts.push_back(fmt::format("{} past the {} KiB of tool definitions all servers together may put in a request {} left out",
                                tools(bounded.over_request_bytes), kMcpRequestToolsMaxBytes / 1024,
                                was(bounded.over_request_bytes)));
  if (bounded.pages_left) parts.push_back("the tool list's further pages were not read");
  if (bounded.descriptions_cut)
    parts.push_back(fmt::format("{} {} cut to {} characters",
                                bounded.descriptions_cut == 1 ? "1 tool description" : fmt::format("{} tool descriptions", bounded.descriptions_cut),
                                was(bounded.descriptions_cut), kMcpDescriptionMaxChars));
  if (parts.empty()) return {};
  return fmt::format("{}: {}.", source, fmt::join(parts, "; "));
}

std::vector<McpToolSpec> mcp_tools_read(const Json& result) {
  std::vector<McpToolSpec> tools;
  if (!result.is_object()) return tools;
  auto list = result.find("tools");
  if (list == result.end() || !list->is_array()) return tools;
  for (const Json& entry : *list)
    if (auto tool = mcp_tool_parse(entry)) tools.push_back(std::move(*tool));
  return tools;
}

Result<McpToolList> mcp_tools_list_pages(const std::function<Result<Json>(const Json& params)>& page) {
  McpToolList list;
  std::set<std::string> names;    // a tool a page names again is the same tool
  std::set<std::string> cursors;  // a cursor handed out again leads to a page already read
  Json params = Json::object();
  for (std::size_t pages = 0;; ++pages) {
    // Reached after the first turn only when the last page gave a new cursor, so pages really are
    // left. With exactly 100 tools the next page is still asked for; that shows whether there are
    // more.
    if (pages == kMcpToolPagesMax || list.tools.size() > kMcpToolsMax) {
      list.pages_left = true;
      break;
    }
    Json result = TRY(page(params));
    // insert copies the name before the tool is moved. The first tool of a name wins, within one
    // page as well as across pages.
    for (McpToolSpec& tool : mcp_tools_read(result))
      if (names.insert(tool.name).second) list.tools.push_back(std::move(tool));
    auto cursor = result.is_object() ? result.find("nextCursor") : result.end();
    if (!result.is_object() || cursor == result.end() || !cursor->is_string() || cursor->get_ref<const std::string&>().empty())
      break;
    if (!cursors.insert(cursor->get<std::string>()).second) break;
    // The params are replaced whole, and the cursor is copied out of `result`, which ends with
    // this turn.
    params = Json{{"cursor", *cursor}};
  }
  return list;
}

namespace {
// The address of a resource item: its own "uri" when it has that key (empty when not text), else the
// embedded resource's.
std::string resource_uri(const Json& item) {
  if (item.contains("uri")) return json_str_arg(item, "uri");
  auto resource = item.find("resource");
  return resource == item.end() ? std::string() : json_str_arg(*resource, "uri");
}
}  // namespace

McpToolText mcp_tool_result_text(const Json& result) {
  McpToolText out;
  if (!result.is_object()) return out;
  if (auto flag = result.find("isError"); flag != result.end() && flag->is_boolean()) out.is_error = flag->get<bool>();
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const Json& item : *content) {
      auto type = json_raw_str_arg(item, "type");
      if (!type) continue;
      if (*type == "text") {
        // Appended where it stands: a tool's text may be large.
        if (auto text = item.find("text"); text != item.end() && text->is_string()) out.text += text->get_ref<const std::string&>();
      } else if (*type == "resource" || *type == "resource_link") {
        // Without an address this leaves "[resource] " with its space, which the trimming below
        // removes only when the item is the last.
        out.text += "[resource] " + resource_uri(item);
        // An embedded text resource carries what the model asked for; a binary one keeps its address alone.
        if (auto resource = item.find("resource"); resource != item.end() && resource->is_object())
          if (auto text = resource->find("text"); text != resource->end() && text->is_string()) {
            out.text += '\n';
            out.text += text->get_ref<const std::string&>();
          }
      } else {
        out.text += "[" + *type + " content]";
      }
      out.text += '\n';
    }
  }
  if (out.text.empty())
    if (auto structured = result.find("structuredContent"); structured != result.end()) out.text = json_dump(*structured);
  std::string_view kept = out.text;
  while (!kept.empty()) {
    // Steps back to the first byte of the last character, so that a space of several bytes is
    // judged and removed whole. For "é" and U+00A0 (C3 A9 C2 A0), i goes from 3 to 2 and two bytes
    // go; the next turn finds "é" at 0 and stops.
    std::size_t i = kept.size() - 1;
    while (i > 0 && utf8_continuation(kept[i])) --i;
    std::size_t at = i;
    if (!is_unicode_space(utf8_next(kept, at))) break;
    kept.remove_suffix(kept.size() - i);
  }
  // `kept` is a view into out.text, so the text is shortened only after the loop. White space at
  // the front stays.
  out.text.resize(kept.size());
  return out;
}
