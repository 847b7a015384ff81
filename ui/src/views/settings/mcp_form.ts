// The MCP server form's rules, kept apart from the view: the name as typed, the arguments shown as one
// line, and the server record the form saves.
import { name_typed } from "../../format/format";

export type McpKind = "http" | "stdio";

export interface McpServer {
  name: string;
  kind: McpKind;
  url: string | null;
  command: string | null;
  args: string[];
  enabled: boolean;
}

export interface McpForm {
  original: string | null;
  name: string;
  kind: McpKind;
  url: string;
  command: string;
  args: string;
  token: string;
  hasToken: boolean;
  enabled: boolean;
}

export const MCP_SERVERS_MAX = 20;

export const new_mcp_form = (): McpForm => ({
  original: null,
  name: "",
  kind: "http",
  url: "",
  command: "",
  args: "",
  token: "",
  hasToken: false,
  enabled: true,
});

// Lower case, every character outside a-z, 0-9 and "-" made "-", at most 32 characters.
export const mcp_name_typed = (text: string): string => name_typed(text, 32);

// One line of arguments: an empty argument or one with white space in double quotes, one space between.
export function mcp_args_line(args: string[]): string {
  return args.map((a) => (a === "" || /\s/u.test(a) ? `"${a}"` : a)).join(" ");
}

// The detail line of a server row: its address, or its command and arguments.
export function mcp_detail(server: McpServer): string {
  if (server.kind === "http") return server.url ?? "";
  const args = mcp_args_line(server.args ?? []);
  return args ? `${server.command ?? ""} ${args}` : (server.command ?? "");
}

export function mcp_form_of(server: McpServer, hasToken: boolean): McpForm {
  return {
    original: server.name,
    name: server.name,
    kind: server.kind === "stdio" ? "stdio" : "http",
    url: server.url ?? "",
    command: server.command ?? "",
    args: mcp_args_line(server.args ?? []),
    token: "",
    hasToken,
    enabled: server.enabled !== false,
  };
}

export function mcp_form_ready(form: McpForm): boolean {
  if (form.name === "") return false;
  return form.kind === "http" ? form.url.trim() !== "" : form.command.trim() !== "";
}

// The record to save (the arguments already split by the back end) and the token to send: the trimmed
// token of an HTTP server when one was typed, else null, which keeps a stored one.
export function mcp_record(form: McpForm, args: string[]): { server: McpServer; token: string | null } {
  const http = form.kind === "http";
  return {
    server: {
      name: form.name.trim(),
      kind: form.kind,
      url: http ? form.url.trim() : null,
      command: http ? null : form.command.trim(),
      args: http ? [] : args,
      enabled: form.enabled,
    },
    token: http && form.token.trim() !== "" ? form.token.trim() : null,
  };
}

// The tool names shown under a successful test: the first 12, joined.
export const mcp_test_names = (names: string[]): string => names.slice(0, 12).join(", ");
