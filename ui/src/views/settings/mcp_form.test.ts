import { describe, expect, it } from "vitest";
import { mcp_args_line, mcp_detail, mcp_form_of, mcp_form_ready, mcp_name_typed, mcp_record, mcp_test_names, new_mcp_form } from "./mcp_form";

describe("MCP server form", () => {
  it("cleans a typed name", () => {
    expect(mcp_name_typed("My Server!")).toBe("my-server-");
    expect(mcp_name_typed("x".repeat(40))).toHaveLength(32);
    expect(mcp_name_typed("Ünï")).toBe("-n-");
  });

  it("writes arguments back as one line, quoting only what needs it", () => {
    const args = ["-y", "pkg", "/home/me/My Files", ""];
    expect(mcp_args_line(args)).toBe('-y pkg "/home/me/My Files" ""');
    expect(mcp_detail({ name: "fs", kind: "stdio", url: null, command: "npx", args, enabled: true })).toBe('npx -y pkg "/home/me/My Files" ""');
    expect(mcp_detail({ name: "r", kind: "http", url: "https://x/mcp", command: null, args: [], enabled: true })).toBe("https://x/mcp");
  });

  it("builds the record and keeps a stored token unless one is typed", () => {
    const form = { ...mcp_form_of({ name: "gh", kind: "http", url: " https://h/mcp ", command: null, args: [], enabled: false }, true), token: "  " };
    expect(form.hasToken).toBe(true);
    expect(mcp_record(form, [])).toEqual({
      server: { name: "gh", kind: "http", url: "https://h/mcp", command: null, args: [], enabled: false },
      token: null,
    });
    expect(mcp_record({ ...form, token: " t " }, []).token).toBe("t");
    const local = { ...new_mcp_form(), name: "fs", kind: "stdio" as const, command: " npx ", token: "ignored" };
    expect(mcp_record(local, ["-y"])).toEqual({
      server: { name: "fs", kind: "stdio", url: null, command: "npx", args: ["-y"], enabled: true },
      token: null,
    });
  });

  it("is ready only with a name and the kind's address or command", () => {
    expect(mcp_form_ready(new_mcp_form())).toBe(false);
    expect(mcp_form_ready({ ...new_mcp_form(), name: "a", url: " " })).toBe(false);
    expect(mcp_form_ready({ ...new_mcp_form(), name: "a", url: "https://x" })).toBe(true);
    expect(mcp_form_ready({ ...new_mcp_form(), name: "a", kind: "stdio", url: "https://x" })).toBe(false);
  });

  it("names at most twelve tools", () => {
    const names = Array.from({ length: 14 }, (_, i) => `t${i}`);
    expect(mcp_test_names(names).split(", ")).toHaveLength(12);
  });
});
