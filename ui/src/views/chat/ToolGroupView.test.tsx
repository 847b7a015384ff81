// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import type { ToolItem } from "../../chat/view_items";

// Every drawing of a tool row asks for its short result once: counting those calls counts the rows drawn.
const drawn = vi.hoisted(() => [] as (string | null)[]);
vi.mock("../../chat/tool_groups", async (original) => {
  const real = await original<typeof import("../../chat/tool_groups")>();
  return { ...real, short_result: (output: string | null) => (drawn.push(output), real.short_result(output)) };
});

const { ToolGroupView } = await import("./ToolGroupView");
const { draw } = await import("../../test_support/draw");

const tool = (id: string, running: boolean, output: string | null = null): ToolItem => ({
  kind: "tool", id, callId: id, name: "shell", summary: `run ${id}`, output, isError: false, running, startedAt: 1, endedAt: running ? null : 2,
});

afterEach(() => {
  drawn.length = 0;
});

describe("a live tool group", () => {
  it("draws again only the row whose call a step changed", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    const a = tool("a", false, "out a");
    const b = tool("b", true);
    const show = (tools: ToolItem[]) => draw(<ToolGroupView tools={tools} />, root);
    await show([a, b, tool("c", true)]);
    expect(root.querySelectorAll("[data-testid=tool-row]")).toHaveLength(3);
    drawn.length = 0;

    // The third call ends while the second still runs (so the group stays open): only its row is drawn again.
    await show([a, b, tool("c", false, "out c")]);
    expect(drawn).toEqual(["out c"]);
    expect(root.textContent).toContain("3 steps");
    render(null, root);
  });
});
