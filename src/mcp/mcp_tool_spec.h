// One tool as an MCP server describes it: shared by the user's own MCP servers and the maker's hosted
// connector, whose tools a run offers beside the built-in ones.
#pragma once

#include <string>

#include "platform/json.h"

struct McpToolSpec {
  std::string name;
  std::string description;
  Json input_schema;
};
