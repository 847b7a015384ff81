// A small MCP server on the SDK's streamable-HTTP transport that refuses every request without the
// expected bearer token, and offers one tool, "whoami". Prints its port once it listens on 127.0.0.1.
// node mcp_bearer_server.mjs TOKEN
import http from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const [token] = process.argv.slice(2);
const listener = http.createServer(async (req, res) => {
  if (req.headers.authorization !== `Bearer ${token}`) {
    res.writeHead(401, { "Content-Type": "application/json" }).end(JSON.stringify({ error: "invalid_token" }));
    return;
  }
  const server = new McpServer({ name: "bearer-check", version: "1.0.0" });
  server.registerTool("whoami", { description: "Greets the caller", inputSchema: { greeting: z.string() } }, async ({ greeting }) => ({
    content: [{ type: "text", text: `${greeting}, the token was right` }],
  }));
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
  res.on("close", () => {
    void transport.close();
    void server.close();
  });
  let body = "";
  for await (const chunk of req) body += chunk;
  await server.connect(transport);
  await transport.handleRequest(req, res, body ? JSON.parse(body) : undefined);
});
listener.listen(0, "127.0.0.1", () => console.log(listener.address().port));
