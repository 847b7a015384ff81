// The MCP SDK's own client calling one tool of an MCP endpoint N times over HTTP with a bearer token:
// prints the seconds the calls took (after connecting). Arguments: url token tool count.
import { fileURLToPath } from "node:url";
const sdk = fileURLToPath(new URL("../tests/node_modules/@modelcontextprotocol/sdk/dist/esm/", import.meta.url));
const { Client } = await import(sdk + "client/index.js");
const { StreamableHTTPClientTransport } = await import(sdk + "client/streamableHttp.js");
const [url, token, tool, count] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
const client = new Client({ name: "bench", version: "1" });
await client.connect(transport);
const start = process.hrtime.bigint();
for (let i = 0; i < Number(count); i++) await client.callTool({ name: tool, arguments: { prompt: "a fox" } });
console.log(Number(process.hrtime.bigint() - start) / 1e9);
await client.close();
