// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { draw } from "../../test_support/draw";
import { drawings_during, drawn_named } from "../../test_support/drawings";
import { Icon } from "lucide-preact";
import { appStore } from "../../store/app";
import { SessionList } from "./SessionList";

const session = (id: string) => ({ id, title: `Title ${id}`, agentId: "ada", origin: "desktop", createdAt: 1, updatedAt: Date.now() }) as any;
const marked = (root: HTMLElement) =>
  [...root.querySelectorAll<HTMLElement>("[data-session]")]
    .filter((row) => row.classList.contains("session-row-open") || row.querySelector("[aria-current]"))
    .map((row) => row.dataset.session);

describe("the session list", () => {
  it("marks the open session however it was opened, and only it", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    await act(async () => appStore.set({ agents: [{ id: "ada", name: "Ada", color: "indigo" } as any], sessions: ["a", "b", "c"].map(session), activeId: "a", running: [] }));
    await draw(<SessionList />, root);
    expect(marked(root)).toEqual(["a"]);
    const row_c = root.querySelector("[data-session=c]");

    // Opened from elsewhere (a schedule, the monitor, a new conversation): the rows follow the store.
    // Only the two rows whose state changed are drawn again, and their icons and orbs stay as drawn.
    const drawn = await drawings_during(() => act(async () => appStore.set({ activeId: "c" })));
    expect(marked(root)).toEqual(["c"]);
    expect([drawn_named(drawn, "SessionRow"), drawn_named(drawn, "SessionList"), drawn.get(Icon), drawn_named(drawn, "Orb")]).toEqual([2, 0, undefined, 0]);
    expect(root.querySelector("[data-session=c] [aria-current]")?.getAttribute("aria-current")).toBe("true");
    expect(root.querySelector("[data-session=c]")).toBe(row_c);
    await act(async () => appStore.set({ activeId: null }));
    expect(marked(root)).toEqual([]);

    // A session added while another is open is not marked; opening it moves the mark.
    await act(async () => appStore.set({ sessions: [session("d"), ...appStore.get().sessions], activeId: "b" }));
    expect(marked(root)).toEqual(["b"]);
    await act(async () => appStore.set({ activeId: "d" }));
    expect(marked(root)).toEqual(["d"]);

    // What a kept orb or row shows still follows the agent: renamed and recoloured, every row shows it.
    const paints = () => [...root.querySelectorAll<HTMLElement>(".orb-paint")].map((el) => el.getAttribute("style"));
    const before = paints();
    await act(async () => appStore.set({ agents: [{ id: "ada", name: "Bea", color: "teal" } as any] }));
    expect(paints().every((p, i) => p !== before[i])).toBe(true);
    expect([...root.querySelectorAll(".session-meta")].every((el) => el.textContent!.startsWith("Bea"))).toBe(true);
    render(null, root);
    root.remove();
  });
});
