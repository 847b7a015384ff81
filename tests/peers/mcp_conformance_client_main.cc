// A client of one of the user's HTTP MCP servers, driven the way a native run drives it, as a program that
// the MCP conformance tool starts with the address of its scenario's server as the last argument:
//
//   mcp-conformance-client URL
//
// Connects with mcp_user_connect (initialize, the standalone stream, every page of tools/list), then calls
// each listed tool once with mcp_client_tools_call, giving every required argument a plain value of its
// type, as a model would fill them in. Whatever the server asks of the client meanwhile is answered by the
// client itself, as in a run. Prints one line per step; exits 1 when the connection or a call fails.
// Secrets go to a private session keyring, never to the user's own.
#include <cstdio>
#include <string>

#include "mcp_client/mcp_user_servers.h"
#include "platform/broken_pipe.h"
#include "storage/secret_store.h"

namespace {
// A value of the property's declared type: what the tool needs to run, nothing the test checks.
Json plain_value(const Json& property) {
  const std::string type = property.is_object() ? property.value("type", "") : "";
  if (type == "number" || type == "integer") return 2;
  if (type == "boolean") return true;
  if (type == "array") return Json::array();
  if (type == "object") return Json::object();
  return "text";
}

Json required_arguments(const Json& schema) {
  Json arguments = Json::object();
  if (!schema.is_object() || !schema.contains("required") || !schema["required"].is_array()) return arguments;
  const Json properties = schema.value("properties", Json::object());
  for (const Json& name : schema["required"])
    if (name.is_string())
      arguments[name.get<std::string>()] = plain_value(properties.is_object() ? properties.value(name.get<std::string>(), Json())
                                                                              : Json());
  return arguments;
}
}  // namespace

int main(int argc, char** argv) {
  broken_pipe_signal_ignore();
  if (argc < 2) {
    std::fprintf(stderr, "usage: mcp-conformance-client URL\n");
    return 2;
  }
  if (!secret_store_use_private_keyring()) {
    std::perror("could not make a private session keyring");
    return 1;
  }
  const McpServerConfig server{.name = "conformance", .kind = "http", .url = argv[argc - 1]};
  auto client = mcp_user_connect(server);
  if (!client) {
    std::printf("connect failed: %s\n", client.error().message.c_str());
    return 1;
  }
  std::printf("connected: %zu tools\n", client->tools.size());
  int failed = 0;
  for (const McpToolSpec& tool : client->tools) {
    auto called = mcp_client_tools_call(*client, tool.name, required_arguments(tool.input_schema));
    if (!called) {
      std::printf("%s failed: %s\n", tool.name.c_str(), called.error().message.c_str());
      ++failed;
      continue;
    }
    std::printf("%s%s: %s\n", tool.name.c_str(), called->is_error ? " (error result)" : "", called->text.c_str());
  }
  return failed == 0 ? 0 : 1;
}
