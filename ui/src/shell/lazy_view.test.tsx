// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { lazy_view } from "./lazy_view";
import { toasts } from "./toasts";
import { draw, settle } from "../test_support/draw";

// A chunk the test hands over (or fails) when it chooses.
function held_chunk() {
  const asked: { resolve: (view: (p: { who: string }) => any) => void; reject: (e: unknown) => void }[] = [];
  const load = () => new Promise<(p: { who: string }) => any>((resolve, reject) => asked.push({ resolve, reject }));
  return { asked, load };
}

const Screen = ({ who }: { who: string }) => <p data-testid="screen">{who}</p>;

describe("a screen in a chunk of its own", () => {
  it("draws nothing until its chunk arrives; a chunk that failed is asked for again on the next opening", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    const chunk = held_chunk();
    const View = lazy_view(chunk.load);

    // Opened before the chunk arrived: nothing yet, then the screen with its properties.
    await draw(<View who="Ann" />, root);
    expect(root.innerHTML).toBe("");
    expect(chunk.asked).toHaveLength(1);
    chunk.asked[0].reject(new Error("chunk refused"));
    await settle();
    expect(toasts.get().list.map((t) => t.kind)).toContain("error");
    expect(root.querySelector("[data-testid=screen]")).toBeNull();

    // Closed and opened again: the chunk is asked for again, and this time it comes.
    await act(() => render(null, root));
    await draw(<View who="Bob" />, root);
    expect(chunk.asked).toHaveLength(2);
    chunk.asked[1].resolve(Screen);
    await settle();
    expect(root.querySelector("[data-testid=screen]")?.textContent).toBe("Bob");

    // Once arrived, every later opening draws the screen at once, without asking again.
    await act(() => render(null, root));
    await draw(<View who="Cy" />, root);
    expect(root.querySelector("[data-testid=screen]")?.textContent).toBe("Cy");
    expect(chunk.asked).toHaveLength(2);
    expect(await View.preload()).toBe(Screen);
  });

  it("draws the screen when its chunk arrives between the first drawing and the drawing's effects", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    const chunk = held_chunk();
    const View = lazy_view(chunk.load);
    render(<View who="Dee" />, root); // effects are not run yet
    expect(root.innerHTML).toBe("");
    chunk.asked[0].resolve(Screen);
    await View.preload();
    // The effects run with the next frame; the drawing they ask for comes after them.
    await act(() => new Promise((r) => setTimeout(r, 100)));
    expect(root.querySelector("[data-testid=screen]")?.textContent).toBe("Dee");
  });
});
