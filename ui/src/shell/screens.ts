// The screens that are not on the first view, each a chunk of its own (see lazy_view.tsx). The rail, the
// conversation screen and the agent editor (a first start's first view) are part of the main script: the
// first view is drawn whole from it (main.tsx), never waiting on a chunk.
import { when_idle } from "../platform/idle";
import { lazy_view } from "./lazy_view";

export const SettingsView = lazy_view(() => import("../views/settings/SettingsView").then((m) => m.SettingsView));
export const MonitorView = lazy_view(() => import("../views/monitor/MonitorView").then((m) => m.MonitorView));
export const SchedulesView = lazy_view(() => import("../views/schedules/SchedulesView").then((m) => m.SchedulesView));
export const BotsView = lazy_view(() => import("../views/bots/BotsView").then((m) => m.BotsView));
export const CloudView = lazy_view(() => import("../views/cloud/CloudView").then((m) => m.CloudView));
export const MemoryView = lazy_view(() => import("../views/memory/MemoryView").then((m) => m.MemoryView));
export const SkillsView = lazy_view(() => import("../views/skills/SkillsView").then((m) => m.SkillsView));
export const SignInDialog = lazy_view(() => import("./SignInDialog").then((m) => m.SignInDialog));

const LATER_SCREENS = [SettingsView, MonitorView, SchedulesView, BotsView, CloudView, MemoryView,
  SkillsView, SignInDialog];

// Once the window is idle after the first view, fetches and runs the later screens' chunks, one per idle
// moment, so that opening a screen the first time is as quick as when all were part of the main script.
export function preload_later_screens(): () => void {
  let cancel = () => {};
  const next = (index: number) => {
    if (index >= LATER_SCREENS.length) return;
    cancel = when_idle(() => {
      LATER_SCREENS[index].preload().then(
        () => next(index + 1),
        () => next(index + 1), // a screen whose chunk failed asks again when opened
      );
    });
  };
  next(0);
  return () => cancel();
}
