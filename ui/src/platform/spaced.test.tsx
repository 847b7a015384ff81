// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { useSpaced } from "./spaced";

// What the probe component showed at each of its drawings, beside its source.
const seen: string[] = [];
function Probe({ value, session }: { value: number; session: string }) {
  const shown = useSpaced(value, 400, session);
  seen.push(`${session}:${value}->${shown}`);
  return <span>{shown}</span>;
}

afterEach(() => {
  vi.useRealTimers();
  seen.length = 0;
});

describe("a value that follows a busy one", () => {
  it("changes in an update of its own, at most once a gap, and ends on the newest value", async () => {
    vi.useFakeTimers();
    const root = document.createElement("div");
    const show = (value: number, session = "s1") => act(() => render(<Probe value={value} session={session} />, root));
    await show(1);
    expect(root.textContent).toBe("1");

    // A change is not drawn with its source, but right after it.
    await show(2);
    expect(seen.at(-1)).toBe("s1:2->1");
    await act(() => void vi.advanceTimersByTime(0));
    expect(root.textContent).toBe("2");

    // Changes within the gap after it: drawn once, with the last one, when the gap has passed.
    await show(3);
    await act(() => void vi.advanceTimersByTime(100));
    await show(4);
    await act(() => void vi.advanceTimersByTime(100));
    expect(root.textContent).toBe("2");
    await act(() => void vi.advanceTimersByTime(200));
    expect(root.textContent).toBe("4");
    expect(seen.filter((s) => s.endsWith("->3"))).toEqual([]);

    // Another session shows its own value at once, in the same drawing.
    await show(9, "s2");
    expect(seen.at(-1)).toBe("s2:9->9");
    expect(root.textContent).toBe("9");
    await act(() => void vi.advanceTimersByTime(1000));
    expect(root.textContent).toBe("9");
    render(null, root);
  });
});
