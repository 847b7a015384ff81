// When the page may draw its first view whole (see main.tsx).
import type { FirstLocale } from "../i18n/provider";
import type { Container } from "../store/container";
import type { AppState } from "../store/app_store";

// Resolves with the first catalogue once it is loaded and the store holds the first answers (or has shown
// why it has none).
export async function first_view_ready(store: Container<AppState>, locale: Promise<FirstLocale>): Promise<FirstLocale> {
  await new Promise<void>((done) => {
    if (store.get().ready) return done();
    const stop = store.subscribe(() => {
      if (!store.get().ready) return;
      stop();
      done();
    });
  });
  return locale;
}
