// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { render } from "preact";
import { ApprovalCard, approval_visible } from "./ItemViews";
import { draw } from "../../test_support/draw";
import { fold_step } from "../../chat/view_items";

describe("the approval card", () => {
  it("shows the whole command of a long approval, its dangerous tail included", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    const command = `x=1;${"a".repeat(300)} ; rm -rf ~/Documents`;
    await draw(<ApprovalCard id="ap" summary={`Run: ${command.slice(0, 160)}…`} detail={command} state="pending" />, root);
    const detail = root.querySelector("[data-testid=approval-detail]");
    expect(detail?.textContent).toBe(command);
    expect(root.querySelector("[data-testid=approval-card]")?.textContent).toContain("; rm -rf ~/Documents");
    render(null, root);
  });

  it("draws no detail box when the question holds everything", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    await draw(<ApprovalCard id="ap" summary="Run: ls" state="approved" />, root);
    expect(root.querySelector("[data-testid=approval-detail]")).toBeNull();
    expect(root.textContent).toContain("Run: ls");
    render(null, root);
  });

  it("writes hidden characters and long blank runs visibly", () => {
    expect(approval_visible("a\u200bb\u202ec\u00a0d\ufeff")).toBe("a\\u{200b}b\\u{202e}c\\u{00a0}d\\u{feff}");
    expect(approval_visible("x\u{e0041}y")).toBe("x\\u{e0041}y");
    expect(approval_visible(`x=1;${" ".repeat(200)}; sudo true`)).toBe("x=1;[200 spaces]; sudo true");
    expect(approval_visible("line one\nline two   end")).toBe("line one\nline two   end");
    expect(approval_visible("\\u{200b} already escaped")).toBe("\\u{200b} already escaped");
  });
});

describe("an approval step", () => {
  it("carries its detail into the card's item; a step without one still makes a card", () => {
    const [withDetail] = fold_step([], { type: "approval", approvalId: "a1", tool: "shell", summary: "Run: x…", detail: "x y" } as any, 1, 1);
    expect(withDetail).toMatchObject({ kind: "approval", id: "a1", summary: "Run: x…", detail: "x y", state: "pending" });
    const [without] = fold_step([], { type: "approval", approvalId: "a2", tool: "shell", summary: "Run: ls" } as any, 2, 2);
    expect(without).toEqual({ kind: "approval", id: "a2", tool: "shell", summary: "Run: ls", state: "pending" });
  });
});
