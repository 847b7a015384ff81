// A lean MCP server built on the MCP SDK, the reference peer of the MCP benchmarks: no logging, no event
// store, answers as plain JSON (never event streams). Tools: "greet" (the SDK example server's own tool,
// the same work), "echo" (answers its message) and "blob" (answers 64 KiB of text, for large results).
//   node mcp_sdk_server.mjs TESTS_DIR stdio        one session over standard input and output
//   node mcp_sdk_server.mjs TESTS_DIR http PORT    streamable HTTP on 127.0.0.1:PORT/mcp, one session per
//                                                  initialize (the SDK is taken from TESTS_DIR's package)
import { randomUUID } from "node:crypto";
import { createServer } from "node:http";
import { createRequire } from "node:module";

const [tests, mode, port] = process.argv.slice(2);
const require = createRequire(tests + "/package.json");
const { McpServer } = require("@modelcontextprotocol/sdk/server/mcp.js");
const { z } = require("zod");

// 64 KiB of text with what real tool output holds: quotes, tabs, line ends and a few non-ASCII letters,
// so that both sides escape and unescape it.
const kBlobBytes = 64 * 1024;
let blob = "";
for (let i = 0; Buffer.byteLength(blob) < kBlobBytes; i++)
  blob += `line ${String(i).padStart(5, "0")}: "the quick brown fox"\tjumps over the lazy dog — déjà vu\n`;
blob = Buffer.from(blob).subarray(0, kBlobBytes).toString("utf8");

function serverNew() {
  const server = new McpServer({ name: "bench-sdk-server", version: "1.0.0" });
  server.registerTool("greet", { description: "A simple greeting tool", inputSchema: { name: z.string() } },
                      async ({ name }) => ({ content: [{ type: "text", text: `Hello, ${name}!` }] }));
  server.registerTool("echo", { description: "Answers its message", inputSchema: { message: z.string() } },
                      async ({ message }) => ({ content: [{ type: "text", text: message }] }));
  server.registerTool("blob", { description: "Answers 64 KiB of text", inputSchema: {} },
                      async () => ({ content: [{ type: "text", text: blob }] }));
  return server;
}

// Each mode loads only its own transport, so that a stdio start costs no more than it must.
if (mode === "stdio") {
  const { StdioServerTransport } = require("@modelcontextprotocol/sdk/server/stdio.js");
  await serverNew().connect(new StdioServerTransport());
} else {
  const { StreamableHTTPServerTransport } = require("@modelcontextprotocol/sdk/server/streamableHttp.js");
  const sessions = new Map();
  const http = createServer(async (req, res) => {
    const id = req.headers["mcp-session-id"];
    let transport = id && sessions.get(id);
    if (!transport && !id && req.method === "POST") {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      transport.onclose = () => sessions.delete(transport.sessionId);
      await serverNew().connect(transport);
    }
    if (!transport) {
      res.writeHead(404, { "content-type": "application/json" });
      res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
      return;
    }
    await transport.handleRequest(req, res);
  });
  http.keepAliveTimeout = 60_000;
  http.listen(Number(port), "127.0.0.1");
}
