// The page's entry: apply the theme before anything is drawn, ask for the first answers, keep the web view's
// context menu to the places where it helps, and draw the app inside the locale provider.
import { render } from "preact";
import "./theme/theme.css";
import "./components/components.css";
import "./shell/shell.css";
import { init as theme_init } from "./theme/theme_store";
import { rest_init } from "./theme/rest";
import { warm_up } from "./theme/warm_up";
import { LocaleProvider, initial_locale } from "./i18n/provider";
import { App } from "./shell/App";
import { first_view_ready } from "./shell/first_view";
import { actions, appStore } from "./store/app";

theme_init();
rest_init();

const MENU_ALLOWED = "input, textarea, pre, code, [contenteditable='true']";
document.addEventListener("contextmenu", (event) => {
  const target = event.target as Element | null;
  if (!target?.closest?.(MENU_ALLOWED)) event.preventDefault();
});

// The first view is drawn once, whole: the first answers (which the host usually writes into the page) and
// the interface's catalogue are asked for at once, and the page draws when both are here. Until then the
// window shows the theme's canvas. Drawing an empty frame first, then the rail, then the screen would lay
// out and paint the window three times over.
void actions.boot();
void first_view_ready(appStore, initial_locale()).then((locale) => {
  render(
    <LocaleProvider initial={locale}>
      <App />
    </LocaleProvider>,
    document.getElementById("root")!,
  );
  warm_up();
});
