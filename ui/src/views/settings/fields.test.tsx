// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { draw } from "../../test_support/draw";
import { draft_keep, draft_text } from "../../platform/kept_draft";
import { KeyCard, LeaveField } from "./fields";

const type_into = (input: HTMLInputElement, text: string) =>
  act(() => {
    input.value = text;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });

describe("text typed into a separately saved field", () => {
  it("survives leaving the screen: a key typed and not saved is there when the screen is drawn again", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    const screen = () => (
      <>
        <LeaveField draft="test:address" stored="http://old" onLeave={() => {}} data-testid="address" />
        <KeyCard name="test-key" label="Key" onChanged={() => {}} />
      </>
    );
    await draw(screen(), root);
    await type_into(root.querySelector("input[type=password]")!, "sk-typed");
    await type_into(root.querySelector("[data-testid=address]")!, "http://new");
    render(null, root);
    await draw(screen(), root);
    expect(root.querySelector<HTMLInputElement>("input[type=password]")!.value).toBe("sk-typed");
    expect(root.querySelector<HTMLInputElement>("[data-testid=address]")!.value).toBe("http://new");
    render(null, root);
  });

  it("gives way to a stored value that changed, and is dropped when it equals the stored value", () => {
    draft_keep("test:model", "a", "b");
    expect(draft_text("test:model", "a")).toBe("b");
    expect(draft_text("test:model", "c")).toBe("c");
    expect(draft_text("test:model", "a")).toBe("a");
    draft_keep("test:model", "a", "b");
    draft_keep("test:model", "a", "a");
    expect(draft_text("test:model", "a")).toBe("a");
  });
});
