// Component tests draw what they test as the page does, inside the locale provider, and let the effects
// and timers the drawing started run before they look.
import { render, type ComponentChildren } from "preact";
import { act } from "preact/test-utils";
import { LocaleProvider } from "../i18n/provider";

export async function draw(node: ComponentChildren, root: HTMLElement): Promise<void> {
  await act(async () => {
    render(<LocaleProvider>{node}</LocaleProvider>, root);
  });
  await act(() => new Promise((r) => setTimeout(r, 0)));
}
