// The MCP SDK's own client calling server-everything's "echo" many times, over stdio and over streamable
// HTTP, for the comparison in mcp_client_bench: prints {"stdio": median µs, "http": median µs}.
// node mcp_sdk_echo.mjs TESTS_DIR CALLS SERVER_SCRIPT HTTP_URL   (the SDK is taken from TESTS_DIR's package)
import { createRequire } from "node:module";

const [tests, calls, script, url] = process.argv.slice(2);
const require = createRequire(tests + "/package.json");
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");
const median = (v) => v.sort((a, b) => a - b)[Math.floor(v.length / 2)];

async function timed(transport) {
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(transport);
  const samples = [];
  for (let i = 0; i < Number(calls); i++) {
    const start = process.hrtime.bigint();
    await client.callTool({ name: "echo", arguments: { message: "ping" } });
    samples.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  await client.close();
  return median(samples);
}

const stdio = await timed(new StdioClientTransport({ command: process.execPath, args: [script, "stdio"], stderr: "ignore" }));
const http = await timed(new StreamableHTTPClientTransport(new URL(url)));
console.log(JSON.stringify({ stdio, http }));
