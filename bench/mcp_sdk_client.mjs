// The MCP SDK's own client doing what mcp_client_bench times of ours, against the same server: connecting
// (start or reach the server, initialize, initialized), small tool calls ("echo" of "ping") and 64 KiB
// tool results ("blob"), over stdio and over streamable HTTP. Prints every sample, in µs:
// {"stdio": {"connect": [...], "small": [...], "large": [...]}, "http": {...}}.
// node mcp_sdk_client.mjs TESTS_DIR SERVER_SCRIPT HTTP_URL CONNECTS_STDIO CONNECTS_HTTP SMALL LARGE
// (the SDK is taken from TESTS_DIR's package; the stdio server is SERVER_SCRIPT run with TESTS_DIR stdio)
import { createRequire } from "node:module";

const [tests, script, url, ...counts] = process.argv.slice(2);
const [connectsStdio, connectsHttp, small, large] = counts.map(Number);
const require = createRequire(tests + "/package.json");
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");

const micros = (start) => Number(process.hrtime.bigint() - start) / 1000;

async function timed(transportNew, connects) {
  const out = { connect: [], small: [], large: [] };
  for (let i = 0; i < connects; i++) {
    const client = new Client({ name: "bench", version: "1.0.0" });
    const start = process.hrtime.bigint();
    await client.connect(transportNew());
    out.connect.push(micros(start));
    await client.close();
  }
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(transportNew());
  for (const [kind, count, call] of [["small", small, { name: "echo", arguments: { message: "ping" } }],
                                     ["large", large, { name: "blob", arguments: {} }]]) {
    for (let i = 0; i < count; i++) {
      const start = process.hrtime.bigint();
      const result = await client.callTool(call);
      out[kind].push(micros(start));
      if (!result.content?.[0]?.text) throw new Error(`${call.name} answered no text`);
    }
  }
  await client.close();
  return out;
}

const stdio = await timed(() => new StdioClientTransport({ command: process.execPath, args: [script, tests, "stdio"], stderr: "ignore" }), connectsStdio);
const http = await timed(() => new StreamableHTTPClientTransport(new URL(url)), connectsHttp);
console.log(JSON.stringify({ stdio, http }));
