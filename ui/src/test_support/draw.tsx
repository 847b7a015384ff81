// Component tests draw what they test as the page does, inside the locale provider, and let the effects
// and timers the drawing started run before they look.
import { render, type ComponentChildren } from "preact";
import { act } from "preact/test-utils";
import { LocaleProvider } from "../i18n/provider";

export async function draw(node: ComponentChildren, root: HTMLElement): Promise<void> {
  await act(async () => {
    render(<LocaleProvider>{node}</LocaleProvider>, root);
  });
  await settle();
}

// Lets the timers already started run, then the hooks' after-paint effects and the drawings they cause:
// `act` runs those before it returns, however long the machine takes to reach the next frame.
export function settle(): Promise<void> {
  return act(() => new Promise((r) => setTimeout(r, 0)));
}
