// Lists and calls tools of an MCP server over streamable HTTP with the MCP SDK's own client, and prints
// one JSON line with what it saw: node mcp_sdk_client.mjs URL TOKEN TOOL ARGUMENTS_JSON
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, tool, args] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "corvane-tests", version: "1.0.0" });
try {
  await client.connect(transport);
  const listed = await client.listTools();
  const called = await client.callTool({ name: tool, arguments: JSON.parse(args) });
  console.log(JSON.stringify({ tools: listed.tools.map((t) => t.name), result: called }));
  await client.close();
} catch (error) {
  console.log(JSON.stringify({ error: String(error) }));
  process.exitCode = 1;
}
