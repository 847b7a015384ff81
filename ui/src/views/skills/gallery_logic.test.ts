import { describe, expect, it, vi } from "vitest";
import { create_gallery_loader, entry_description, local_name, short_count, source_label, strip_front_matter } from "./gallery_logic";

describe("gallery rules", () => {
  it.each([
    ["Essay Writer!", "essay-writer"],
    ["--A__b--", "a-b"],
    ["!!!", ""],
    ["x".repeat(63) + "-y", "x".repeat(63)],
  ])("local name of %s", (name, local) => expect(local_name(name)).toBe(local));

  it("descriptions, counts and labels", () => {
    expect(entry_description({ description: "  a\n\n b " }, "n")).toBe("a b");
    expect(entry_description({}, "n")).toBe("n");
    expect([999, 1500, 9999, 12000].map(short_count)).toEqual(["999", "1.5k", "10k", "12k"]);
    expect(source_label({ source: { owner: "o", repo: "r" } })).toBe("o/r");
    expect(source_label({ source: null, author: { handle: "h" } })).toBe("h");
    expect(strip_front_matter("---\r\nname: x\r\n---\r\n\n  Body")).toBe("Body");
    expect(strip_front_matter("No front matter")).toBe("No front matter");
  });
});

describe("gallery loader", () => {
  it("debounces the search and drops stale answers", async () => {
    const timers: (() => void)[] = [];
    const resolvers: ((v: unknown) => void)[] = [];
    const fetch_page = vi.fn(() => new Promise((resolve) => resolvers.push(resolve)));
    const results: unknown[] = [];
    const loader = create_gallery_loader(fetch_page, (r) => results.push(r), {
      set: (f) => timers.push(f) - 1,
      clear: (id) => (timers[id as number] = () => undefined),
    });
    const filter = { q: "", category: null, sort: "popular" };
    loader.filter_changed(filter, false); // request 1, at once
    loader.filter_changed({ ...filter, q: "e" }, true);
    loader.filter_changed({ ...filter, q: "es" }, true);
    expect(fetch_page).toHaveBeenCalledTimes(1);
    timers[1](); // the last search fires after its pause
    expect(fetch_page).toHaveBeenCalledTimes(2);
    expect(fetch_page.mock.calls[1]).toEqual([{ ...filter, q: "es" }, null]);
    resolvers[0]({ items: [{ name: "old" }] }); // stale: dropped
    resolvers[1]({ items: [{ name: "new" }], nextCursor: "c" });
    await Promise.resolve();
    await Promise.resolve();
    expect(results).toEqual([{ page: { items: [{ name: "new" }], nextCursor: "c" }, append: false }]);
  });
});
