#include "mcp/mcp_tool.h"

#include "platform/json_fields.h"
#include "platform/text.h"

std::optional<McpToolSpec> mcp_tool_parse(const Json& entry) {
  auto name = json_raw_str_arg(entry, "name");
  if (!name) return std::nullopt;
  McpToolSpec tool{std::move(*name), json_str_arg(entry, "description"), Json{{"type", "object"}}};
  if (auto it = entry.find("inputSchema"); it != entry.end()) tool.input_schema = *it;
  return tool;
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
        out.text += json_str_arg(item, "text");
      } else if (*type == "resource" || *type == "resource_link") {
        out.text += "[resource] " + resource_uri(item);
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
    std::size_t i = kept.size() - 1;
    while (i > 0 && utf8_continuation(kept[i])) --i;
    std::size_t at = i;
    if (!is_unicode_space(utf8_next(kept, at))) break;
    kept.remove_suffix(kept.size() - i);
  }
  out.text.resize(kept.size());
  return out;
}
