// The MCP SDK's own client doing what mcp_client_bench times of ours, against the same server: connecting
// (start or reach the server, initialize, initialized), small tool calls ("echo" of "ping") and 64 KiB
// tool results ("blob"), over stdio and over streamable HTTP. It stays up and takes one batch at a time,
// so that the benchmark can alternate a batch of ours with a batch of these:
//   node mcp_sdk_client.mjs TESTS_DIR SERVER_SCRIPT HTTP_URL
// reads lines "WORK TRANSPORT COUNT" (WORK connect, small or large; TRANSPORT stdio, stdio-default-env or
// http) and answers each with one line: the JSON array of the batch's samples in µs, or {"error": text}.
// (The SDK is taken from TESTS_DIR's package; the stdio server is SERVER_SCRIPT run with TESTS_DIR stdio.)
//
// The stdio server gets this process's whole environment, as the program's client gives its servers the
// user's. Left to its default, the SDK's client passes only six variables (HOME, LOGNAME, PATH, SHELL,
// TERM, USER), and what the rest holds changes the server's own start: NODE_EXTRA_CA_CERTS alone makes
// Node parse its built-in root certificates and then the named bundle before it runs a line of script.
// "stdio-default-env" connects with that default, for reference.
import { createRequire } from "node:module";
import { createInterface } from "node:readline";

const [tests, script, url] = process.argv.slice(2);
const require = createRequire(tests + "/package.json");
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");

const micros = (start) => Number(process.hrtime.bigint() - start) / 1000;
const stdioNew = (env) => () =>
  new StdioClientTransport({ command: process.execPath, args: [script, tests, "stdio"], env, stderr: "ignore" });
const transports = {
  stdio: stdioNew(process.env),
  "stdio-default-env": stdioNew(undefined),
  http: () => new StreamableHTTPClientTransport(new URL(url)),
};
const calls = { small: { name: "echo", arguments: { message: "ping" } }, large: { name: "blob", arguments: {} } };
const open = {};  // one connected client per transport for the calls, made on first use and kept

async function batch(work, transport, count) {
  const samples = [];
  if (work === "connect") {
    for (let i = 0; i < count; i++) {
      const client = new Client({ name: "bench", version: "1.0.0" });
      const start = process.hrtime.bigint();
      await client.connect(transports[transport]());
      samples.push(micros(start));
      await client.close();
    }
    return samples;
  }
  if (!open[transport]) {
    open[transport] = new Client({ name: "bench", version: "1.0.0" });
    await open[transport].connect(transports[transport]());
  }
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    const result = await open[transport].callTool(calls[work]);
    samples.push(micros(start));
    if (!result.content?.[0]?.text) throw new Error(`${calls[work].name} answered no text`);
  }
  return samples;
}

for await (const line of createInterface({ input: process.stdin })) {
  const [work, transport, count] = line.trim().split(" ");
  try {
    console.log(JSON.stringify(await batch(work, transport, Number(count))));
  } catch (error) {
    console.log(JSON.stringify({ error: String(error) }));
  }
}
for (const client of Object.values(open)) await client.close();
