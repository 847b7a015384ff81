// The page's entry: apply the theme before anything is drawn, keep the web view's context menu to the
// places where it helps, and draw the app inside the locale provider.
import { render } from "preact";
import "./theme/theme.css";
import "./components/components.css";
import "./shell/shell.css";
import { init as theme_init } from "./theme/theme_store";
import { rest_init } from "./theme/rest";
import { warm_up } from "./theme/warm_up";
import { LocaleProvider } from "./i18n/provider";
import { App } from "./shell/App";

theme_init();
rest_init();

const MENU_ALLOWED = "input, textarea, pre, code, [contenteditable='true']";
document.addEventListener("contextmenu", (event) => {
  const target = event.target as Element | null;
  if (!target?.closest?.(MENU_ALLOWED)) event.preventDefault();
});

render(
  <LocaleProvider>
    <App />
  </LocaleProvider>,
  document.getElementById("root")!,
);

warm_up();
