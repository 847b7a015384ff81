// The page's entry: apply the theme before anything is drawn, ask for the first answers, keep the web view's
// context menu to the places where it helps, and draw the app inside the locale provider.
import { render } from "preact";
import "./theme/theme.css";
import "./components/components.css";
import "./shell/shell.css";
import { init as theme_init } from "./theme/theme_store";
import { rest_init } from "./theme/rest";
import { warm_up } from "./theme/warm_up";
import { LocaleProvider } from "./i18n/provider";
import { App } from "./shell/App";
import { AgentEditor } from "./shell/screens";
import { actions } from "./store/app";

theme_init();
rest_init();
// The first answers are asked for before anything is drawn: the page does not wait for its empty canvas to be
// painted before it asks. The first start's screen (the agent editor) is fetched meanwhile: a few
// kilobytes, which a later start would fetch once idle anyway.
void actions.boot();
void AgentEditor.preload().catch(() => {});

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
