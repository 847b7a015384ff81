// An MCP server on the SDK's McpServer that uses more of the protocol than the plain call, for the client's
// peer tests. Over stdio, or over streamable HTTP with sessions on 127.0.0.1 (prints its port):
//   node mcp_protocol_server.mjs stdio|http [--port N] [--version V] [--tools N --page P]
// Tools:
//   echo     answers its message, and notes the id of the call's request under the call's session
//   ask      asks the client ping, elicitation/create, sampling/createMessage and roots/list while it runs
//            (30 s each), and answers what came back of each: "ping: ok; elicitation/create: -32601; ..."
//            (-32001 is the SDK's own time-out)
//   aside    asks the client ping, elicitation/create and roots/list while it runs, but outside the call
//            (over HTTP on the standalone stream of a GET), 10 s each, and answers as "ask" does
//   vanish   (HTTP) sends a log message on the call's stream, then ends the stream without an answer
//   report   answers what the server saw, as JSON: {"ids": {session: [request ids]}, "deleted": [session
//            ids], "versions": [protocol version headers of requests after initialize]}
//   t000...  (--tools N) N more tools that answer their own name; tools/list then hands out P a page
// --version V answers initialize with V whatever the client asked, and refuses a later request whose
// protocol version header is not V. Over HTTP a request with a session id the server does not know is
// answered 404 "Session not found", as after a restart; with --lost-session 400, 400 "No valid session ID
// provided", as some servers do.
import { randomUUID } from "node:crypto";
import http from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import {
  CreateMessageResultSchema,
  ElicitResultSchema,
  EmptyResultSchema,
  ListRootsResultSchema,
  ListToolsRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";
import { z } from "zod";

const mode = process.argv[2];
const option = (name) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : undefined;
};
const forcedVersion = option("--version");
const extraTools = Number(option("--tools") ?? 0);
const pageSize = Number(option("--page") ?? 0);
const lostSessionStatus = Number(option("--lost-session") ?? 404);

const seen = { ids: {}, deleted: [], versions: [] };
let negotiated = forcedVersion;
let streamOfCall = null; // the HTTP answer of the tools/call being served

function serverNew() {
  const server = new McpServer({ name: "protocol-peer", version: "1.0.0" }, { capabilities: { logging: {} } });
  server.registerTool("echo", { description: "Answers its message", inputSchema: { message: z.string() } }, async ({ message }, extra) => {
    (seen.ids[extra.sessionId ?? "stdio"] ??= []).push(extra.requestId);
    return { content: [{ type: "text", text: message }] };
  });
  server.registerTool("ask", { description: "Asks the client things while it runs" }, async (extra) => {
    const asks = [
      ["ping", undefined, EmptyResultSchema],
      ["elicitation/create", { message: "Your name?", requestedSchema: { type: "object", properties: { name: { type: "string" } } } }, ElicitResultSchema],
      ["sampling/createMessage", { messages: [{ role: "user", content: { type: "text", text: "hi" } }], maxTokens: 10 }, CreateMessageResultSchema],
      ["roots/list", undefined, ListRootsResultSchema],
    ];
    const outcomes = [];
    for (const [method, params, schema] of asks) {
      try {
        await extra.sendRequest(params ? { method, params } : { method }, schema, { timeout: 30000 });
        outcomes.push(`${method}: ok`);
      } catch (error) {
        outcomes.push(`${method}: ${error.code ?? error.message}`);
      }
    }
    return { content: [{ type: "text", text: outcomes.join("; ") }] };
  });
  server.registerTool("aside", { description: "Asks the client things outside the call" }, async () => {
    const asks = [
      ["ping", undefined, EmptyResultSchema],
      ["elicitation/create", { message: "Your name?", requestedSchema: { type: "object", properties: { name: { type: "string" } } } }, ElicitResultSchema],
      ["roots/list", undefined, ListRootsResultSchema],
    ];
    const outcomes = [];
    for (const [method, params, schema] of asks) {
      try {
        // No related request: the SDK sends these on the standalone stream.
        await server.server.request(params ? { method, params } : { method }, schema, { timeout: 10000 });
        outcomes.push(`${method}: ok`);
      } catch (error) {
        outcomes.push(`${method}: ${error.code ?? error.message}`);
      }
    }
    return { content: [{ type: "text", text: outcomes.join("; ") }] };
  });
  server.registerTool("vanish", { description: "Ends its stream without an answer" }, async (extra) => {
    const stream = streamOfCall;
    await extra.sendNotification({ method: "notifications/message", params: { level: "info", data: "about to go" } });
    // Ends the answer once the event stream has begun, and never answers.
    for (let i = 0; i < 200 && !stream?.headersSent; i++) await new Promise((done) => setTimeout(done, 10));
    setTimeout(() => stream?.end(), 100);
    return new Promise(() => {});
  });
  server.registerTool("report", { description: "What the server saw" }, async () => ({
    content: [{ type: "text", text: JSON.stringify(seen) }],
  }));
  const listed = [];
  for (let i = 0; i < extraTools; i++) {
    const name = `t${String(i).padStart(3, "0")}`;
    server.registerTool(name, { description: `Tool ${name}` }, async () => ({ content: [{ type: "text", text: name }] }));
    listed.push({ name, description: `Tool ${name}`, inputSchema: { type: "object", properties: {} } });
  }
  if (pageSize > 0) {
    // The SDK lists every tool at once; this server hands them out a page at a time, after the four above.
    server.server.setRequestHandler(ListToolsRequestSchema, async (request) => {
      const start = Number(request.params?.cursor ?? 0);
      const page = listed.slice(start, start + pageSize);
      const next = start + pageSize < listed.length ? { nextCursor: String(start + pageSize) } : {};
      return { tools: start === 0 ? [{ name: "echo", inputSchema: { type: "object" } }, ...page] : page, ...next };
    });
  }
  if (forcedVersion) {
    const initialize = server.server._requestHandlers.get("initialize");
    server.server._requestHandlers.set("initialize", async (request, extra) => ({
      ...(await initialize(request, extra)),
      protocolVersion: forcedVersion,
    }));
  }
  return server;
}

if (mode === "stdio") {
  await serverNew().connect(new StdioServerTransport());
} else {
  const sessions = new Map();
  const listener = http.createServer(async (req, res) => {
    let body = "";
    for await (const chunk of req) body += chunk;
    const message = body ? JSON.parse(body) : undefined;
    const id = req.headers["mcp-session-id"];
    let transport = id && sessions.get(id);
    if (id && !transport) {
      res.writeHead(lostSessionStatus, { "content-type": "application/json" });
      const text = lostSessionStatus === 400 ? "Bad Request: No valid session ID provided" : "Session not found";
      res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: text }, id: null }));
      return;
    }
    if (message?.method === "initialize") negotiated = forcedVersion ?? message.params?.protocolVersion;
    else if (req.method === "POST") {
      const version = req.headers["mcp-protocol-version"];
      seen.versions.push(version);
      if (version !== negotiated) {
        res.writeHead(400, { "content-type": "application/json" });
        res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32000, message: `Bad Request: protocol version ${version}, negotiated ${negotiated}` }, id: null }));
        return;
      }
    }
    if (req.method === "DELETE") seen.deleted.push(id);
    if (!transport && message?.method === "initialize") {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      transport.onclose = () => sessions.delete(transport.sessionId);
      await serverNew().connect(transport);
    }
    if (!transport) {
      res.writeHead(400, { "content-type": "application/json" });
      res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32000, message: "Bad Request: no session" }, id: null }));
      return;
    }
    if (message?.method === "tools/call") streamOfCall = res;
    try {
      await transport.handleRequest(req, res, message);
    } catch {
      // The answer was ended under the transport (vanish).
    }
  });
  listener.listen(Number(option("--port") ?? 0), "127.0.0.1", () => console.log(listener.address().port));
}
