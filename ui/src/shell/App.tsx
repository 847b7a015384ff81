// The app root (the page's entry boots the store): answers the window-wide keys and the sign-in request, and lays
// out the rail, the session column, the main panel with the current view, the dialog and the toasts.
import { useCallback, useEffect, useState } from "preact/hooks";
import { actions, useApp } from "../store/app";
import type { ViewId } from "../store/app_store";
import { LeaveQuestion } from "./LeaveQuestion";
import { NavRail } from "./NavRail";
import { ToastArea } from "./ToastArea";
import { OPEN_SIGN_IN } from "./window_events";
import { ChatView } from "../views/chat/ChatView";
import { SessionColumn } from "../views/chat/SessionColumn";
import { AgentEditor } from "../views/agent/AgentEditor";
import { BotsView, CloudView, MemoryView, MonitorView, preload_later_screens, SchedulesView, SettingsView,
  SignInDialog, SkillsView } from "./screens";
import { warm_up_orbs } from "../theme/warm_up";

// Ctrl or Cmd with "n" starts a new conversation, with "," opens the settings.
export function shortcut_of(e: { ctrlKey: boolean; metaKey: boolean; key: string }): "new-session" | "settings" | null {
  if (!(e.ctrlKey || e.metaKey)) return null;
  if (e.key.toLowerCase() === "n") return "new-session";
  if (e.key === ",") return "settings";
  return null;
}

function CurrentView({ view }: { view: ViewId }) {
  const editing = useApp((s) => s.editing);
  switch (view) {
    case "chat":
      return <ChatView />;
    case "agent":
      return <AgentEditor key={editing ?? ""} firstRun={false} />;
    case "settings":
      return <SettingsView />;
    case "schedules":
      return <SchedulesView />;
    case "monitor":
      return <MonitorView />;
    case "bots":
      return <BotsView />;
    case "memory":
      return <MemoryView />;
    case "skills":
      return <SkillsView />;
    case "cloud":
      return <CloudView />;
  }
}

export function App() {
  const ready = useApp((s) => s.ready);
  const view = useApp((s) => s.view);
  const agents = useApp((s) => s.agents);
  const hasAgents = agents.length > 0;
  const [signInOpen, setSignInOpen] = useState(false);
  const openSignIn = useCallback(() => setSignInOpen(true), []);
  const closeSignIn = useCallback(() => setSignInOpen(false), []);

  useEffect(() => warm_up_orbs(agents.map((a) => a.color)), [agents]);
  useEffect(() => (ready ? preload_later_screens() : undefined), [ready]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const shortcut = shortcut_of(e);
      if (!shortcut) return;
      e.preventDefault();
      if (shortcut === "new-session") void actions.newSession();
      else actions.setView("settings");
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener(OPEN_SIGN_IN, openSignIn);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener(OPEN_SIGN_IN, openSignIn);
    };
  }, [openSignIn]);

  if (!ready) return <div class="app-canvas" />;

  const showColumn = (view === "chat" || view === "agent") && hasAgents;
  return (
    <div class="app">
      <NavRail onSignIn={openSignIn} />
      {showColumn ? <SessionColumn /> : null}
      <main class="main-panel">
        <CurrentView view={view} />
      </main>
      {signInOpen ? <SignInDialog onClose={closeSignIn} /> : null}
      <LeaveQuestion />
      <ToastArea />
    </div>
  );
}
