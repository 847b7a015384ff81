// The interface store: the state the screens share and the actions that change it. Every command call
// goes through the command client; maps and lists are replaced, never changed in place, so a screen
// that selects one of them redraws exactly when it changed.
import { create_container, type Container } from "./container";
import type { CommandClient } from "../bridge/commands";
import type { Unlisten } from "../bridge/events";
import { fold_step, items_reuse, stored_to_items, type ViewItem } from "../chat/view_items";
import type { Agent, AgentEventPayload, AppConfig, AppInfo, Session, Usage, User } from "./types";

export type ViewId = "chat" | "agent" | "monitor" | "memory" | "skills" | "schedules" | "bots" | "cloud" | "settings";

export interface AppState {
  ready: boolean;
  info: AppInfo | null;
  config: AppConfig | null;
  engines: any | null;
  secrets: Record<string, boolean>;
  user: User | null;
  account: any | null;
  connector: any | null;
  sessions: Session[];
  agents: Agent[];
  agentId: string | null;
  editing: string | null;
  activeId: string | null;
  view: ViewId;
  stored: Record<string, ViewItem[]>;
  live: Record<string, ViewItem[]>;
  running: string[];
  usage: Record<string, Usage>;
  seq: number;
}

export const INITIAL_STATE: AppState = {
  ready: false,
  info: null,
  config: null,
  engines: null,
  secrets: {},
  user: null,
  account: null,
  connector: null,
  sessions: [],
  agents: [],
  agentId: null,
  editing: null,
  activeId: null,
  view: "chat",
  stored: {},
  live: {},
  running: [],
  usage: {},
  seq: 0,
};

export interface StoreDeps {
  api: CommandClient;
  // Shows a failure as an error toast, and notices as message toasts.
  showError: (failure: unknown) => void;
  showMessage: (text: string) => void;
  t: (key: string) => string;
  onAgentEvent: (cb: (payload: AgentEventPayload) => void) => Promise<Unlisten>;
  onAuthExpired: (cb: () => void) => Promise<Unlisten>;
  now: () => number;
  // Calls its argument once at the page's next frame. Given, live steps that arrive within one frame
  // are folded into the store together, with one update, so that a burst of steps is drawn once a
  // frame instead of once a step; the first step after a quiet frame is still folded at once. Absent,
  // every step is folded as it arrives.
  frame?: (run: () => void) => void;
  // Asked before a move that takes the current screen away (another view, agent or conversation):
  // false keeps the screen, so that an editor's unsaved changes are not dropped unasked; a promise is the
  // user's answer to come, and the move waits for it. Absent, every move goes ahead.
  mayLeave?: () => boolean | Promise<boolean>;
}

const with_id = (list: string[], id: string) => (list.includes(id) ? list : [...list, id]);
const without_id = (list: string[], id: string) => list.filter((x) => x !== id);
const with_key = <V>(map: Record<string, V>, key: string, value: V) => ({ ...map, [key]: value });
// How many sessions' stored items the page holds at most (see keep_held).
export const HELD_SESSIONS = 16;
function without_key<V>(map: Record<string, V>, key: string): Record<string, V> {
  const { [key]: _gone, ...rest } = map;
  return rest;
}

export function create_app_store(deps: StoreDeps) {
  const store: Container<AppState> = create_container<AppState>({ ...INITIAL_STATE });
  const { api, showError } = deps;
  const get = store.get;
  // Live steps that arrived since the last frame, in order, not yet in the store; and whether a frame
  // is awaited (steps arriving meanwhile wait for it).
  let waiting_steps: AgentEventPayload[] = [];
  let frame_awaited = false;
  // Every other change of the store comes after the steps that arrived before it, as it would if each
  // step had been folded on arrival.
  const set: Container<AppState>["set"] = (update) => {
    fold_waiting();
    store.set(update);
  };
  let subscribed = false;
  // By session: how many runs this page has seen begin (a send or a "started" step). A finished run's
  // reload clears the live items only when no later run of the same session began meanwhile.
  const run_starts = new Map<string, number>();
  const run_begun = (id: string) => run_starts.set(id, (run_starts.get(id) ?? 0) + 1);
  // While the waiting questions are read back: the ones answered meanwhile, which must not come back.
  let resolved_meanwhile: Set<string> | null = null;
  // By session, the tag of the read its held items came from, least recently read first.
  const held_reads = new Map<string, { tag: string; items: ViewItem[] }>();
  // Records `mark` as the newest read of the session. The page holds the items of the sessions read
  // last, up to HELD_SESSIONS of them: beyond that the session read longest ago is let go (never the open
  // one or one that runs), so that opening one session after another does not grow the page without end.
  // One let go is read anew when opened.
  const keep_held = (id: string, mark: { tag: string; items: ViewItem[] }) => {
    held_reads.delete(id);
    held_reads.set(id, mark);
    const { stored, activeId, running } = get();
    const ids = Object.keys(stored);
    if (ids.length <= HELD_SESSIONS) return;
    const order = [...ids.filter((x) => !held_reads.has(x)), ...held_reads.keys()];
    const gone = new Set(order.filter((x) => x !== activeId && x !== id && !running.includes(x)).slice(0, ids.length - HELD_SESSIONS));
    if (gone.size === 0) return;
    for (const x of gone) held_reads.delete(x);
    set((s) => ({ stored: Object.fromEntries(Object.entries(s.stored).filter(([x]) => !gone.has(x))) }));
  };

  // Whether a move to `view` (and, in the agent editor, to the agent `editing`) may go ahead: true or false
  // at once, or the answer to come.
  const may_move = (view: ViewId, editing?: string | null): boolean | Promise<boolean> => {
    const now = get();
    const same = now.view === view && (editing === undefined || now.editing === editing);
    return same || !deps.mayLeave || deps.mayLeave();
  };
  // Runs `go` once the move may go ahead; a move allowed at once runs at once.
  const moving = (may: boolean | Promise<boolean>, go: () => void): void => {
    if (may === true) go();
    else if (may !== false) void may.then((yes) => yes && go());
  };

  const active_session = (): Session | null => {
    const { activeId, sessions } = get();
    return (activeId && sessions.find((s) => s.id === activeId)) || null;
  };

  const actions = {
    async boot(): Promise<void> {
      if (!subscribed) {
        subscribed = true;
        deps.onAgentEvent((payload) => actions.handleEvent(payload)).catch(() => {});
        deps.onAuthExpired(() => {
          set({ user: null, account: null, connector: null });
          deps.showMessage(deps.t("account.expired"));
        }).catch(() => {});
      }
      try {
        // One answer, not six: the first screen draws after a single round trip through the bridge.
        const { info, config, sessions, running, secrets, agents } = await api.appBoot();
        set({ info, config, sessions, running: [...new Set(running)], secrets, agents, agentId: agents[0]?.id ?? null, ready: true });
      } catch (failure) {
        showError(failure);
        set({ ready: true });
      }
      void actions.refreshEngines();
      await actions.loadApprovals();
      try {
        await actions.setUser(await api.authRestore());
      } catch {
        // A failed restore leaves the interface signed out, silently.
      }
    },

    // Shows again the questions that runs still wait on (a page loaded anew has lost their steps), each
    // once. A failed read shows nothing: the questions' runs go on waiting.
    async loadApprovals(): Promise<void> {
      resolved_meanwhile = new Set();
      try {
        const waiting = await api.approvals();
        fold_waiting();
        for (const payload of waiting) {
          const id = String(payload.event.approvalId);
          const shown = (get().live[payload.sessionId] ?? []).some((it) => it.kind === "approval" && it.id === id);
          if (!shown && !resolved_meanwhile.has(id)) fold_steps([payload]);
        }
      } catch {
        // Nothing to show.
      } finally {
        resolved_meanwhile = null;
      }
    },

    setView(view: ViewId): void {
      moving(may_move(view), () => set({ view }));
    },

    async refreshSessions(): Promise<void> {
      try {
        set({ sessions: await api.sessions() });
      } catch (failure) {
        showError(failure);
      }
    },

    // True when the stored items were read again (items that did not change keep their objects); a
    // failure keeps the previous ones. A session whose held items came from a read names that read's
    // tag, and an unchanged one is then neither carried over the bridge nor parsed again.
    async loadMessages(id: string): Promise<boolean> {
      try {
        const held = get().stored[id];
        const mark = held_reads.get(id);
        const read = await api.messages(id, held !== undefined && mark?.items === held ? mark.tag : "");
        // An unchanged session keeps its items and its tag, and counts as read now all the same.
        let latest = held_reads.get(id);
        if (read.messages !== null) {
          const before = get().stored[id];
          const kept = items_reuse(before, stored_to_items(read.messages));
          if (kept !== before) set((s) => ({ stored: with_key(s.stored, id, kept) }));
          latest = { tag: read.tag, items: kept };
        }
        if (latest) keep_held(id, latest);
        return true;
      } catch (failure) {
        showError(failure);
        return false;
      }
    },

    // A session the page already holds is drawn from what it holds, and read again once that is on
    // screen, so that reading and comparing the whole conversation does not delay the switch.
    async openSession(id: string): Promise<void> {
      const may = may_move("chat");
      if (may !== true && !(await may)) return;
      const session = get().sessions.find((s) => s.id === id);
      const held = get().stored[id] !== undefined;
      set((s) => ({ activeId: id, view: "chat", agentId: session?.agentId ?? s.agentId }));
      if (held && deps.frame) await new Promise<void>((drawn) => deps.frame!(() => setTimeout(drawn, 0)));
      await actions.loadMessages(id);
    },

    async newSession(input: Record<string, unknown> = {}): Promise<Session | null> {
      const may = may_move("chat");
      if (may !== true && !(await may)) return null;
      const { agentId } = get();
      try {
        const session = await api.sessionCreate({ ...(agentId ? { agentId } : {}), ...input });
        set((s) => ({
          sessions: [session, ...s.sessions.filter((x) => x.id !== session.id)],
          activeId: session.id,
          stored: with_key(s.stored, session.id, []),
          agentId: session.agentId ?? s.agentId,
          view: "chat",
        }));
        return session;
      } catch (failure) {
        showError(failure);
        return null;
      }
    },

    async updateSession(id: string, input: Record<string, unknown>): Promise<void> {
      try {
        const session = await api.sessionUpdate(id, input);
        set((s) => ({ sessions: s.sessions.map((x) => (x.id === id ? session : x)) }));
      } catch (failure) {
        showError(failure);
      }
    },

    async deleteSession(id: string): Promise<void> {
      try {
        await api.sessionDelete(id);
        held_reads.delete(id);
        set((s) => ({
          sessions: s.sessions.filter((x) => x.id !== id),
          stored: without_key(s.stored, id),
          activeId: s.activeId === id ? null : s.activeId,
        }));
      } catch (failure) {
        showError(failure);
      }
    },

    // Starts a run in the open session, creating the session first when none is open. The session
    // counts as running before the back end answers; a refused send takes that back.
    async send(prompt: string, agents: string[] = []): Promise<boolean> {
      let session = active_session();
      if (!session) {
        session = await actions.newSession(agents.length > 0 ? { agentId: agents[0] } : {});
        if (!session) return false;
      }
      const id = session.id;
      // Steps still waiting for their frame belong to an earlier run: they are counted before this one.
      fold_waiting();
      run_begun(id);
      set((s) => ({ running: with_id(s.running, id), live: with_key(s.live, id, []) }));
      try {
        await api.send(id, prompt, agents);
        return true;
      } catch (failure) {
        set((s) => ({ running: without_id(s.running, id) }));
        showError(failure);
        return false;
      }
    },

    async cancel(): Promise<void> {
      const { activeId } = get();
      if (!activeId) return;
      try {
        await api.cancel(activeId);
      } catch (failure) {
        showError(failure);
      }
    },

    async answerApproval(approvalId: string, approved: boolean): Promise<void> {
      let taken = false;
      try {
        taken = await api.answerApproval(approvalId, approved);
      } catch {
        taken = false;
      }
      if (!taken) deps.showMessage(deps.t("chat.approvalExpired"));
    },

    // One "agent-event" step: folded at once when no frame is awaited, else with the other steps of
    // the frame, in the order they arrived.
    handleEvent(payload: AgentEventPayload): void {
      if (!deps.frame) {
        fold_steps([payload]);
        return;
      }
      if (frame_awaited) {
        waiting_steps.push(payload);
        return;
      }
      fold_steps([payload]);
      await_frame(deps.frame);
    },

    // Sends the whole settings document with the top-level fields of `partial` over the store's copy.
    async saveConfig(partial: AppConfig): Promise<AppConfig | null> {
      const { config } = get();
      if (config === null) return null;
      try {
        const saved = await api.configSet({ ...config, ...partial });
        set({ config: saved });
        return saved;
      } catch (failure) {
        showError(failure);
        return null;
      }
    },

    async refreshEngines(): Promise<void> {
      try {
        set({ engines: await api.enginesStatus() });
      } catch {
        // The last known status stays.
      }
    },

    async refreshAgents(): Promise<void> {
      try {
        const agents = await api.agents();
        set((s) => ({
          agents,
          agentId: agents.some((a) => a.id === s.agentId) ? s.agentId : (agents[0]?.id ?? null),
        }));
      } catch (failure) {
        showError(failure);
      }
    },

    async saveAgent(id: string | null, input: Record<string, unknown>): Promise<Agent | null> {
      try {
        const agent = await api.agentSave(id, input);
        await actions.refreshAgents();
        if (id === null) {
          set({ agentId: agent.id });
          await actions.refreshSessions();
        }
        return agent;
      } catch (failure) {
        showError(failure);
        return null;
      }
    },

    async deleteAgent(id: string): Promise<boolean> {
      try {
        await api.agentDelete(id);
      } catch (failure) {
        showError(failure);
        return false;
      }
      await actions.refreshAgents();
      await actions.refreshSessions();
      set({ editing: null, view: "chat" });
      return true;
    },

    async reorderAgents(ids: string[]): Promise<void> {
      try {
        set({ agents: await api.agentReorder(ids) });
      } catch (failure) {
        showError(failure);
      }
    },

    selectAgent(id: string): void {
      moving(may_move("chat"), () => set({ agentId: id, activeId: null, view: "chat" }));
    },

    editAgent(id: string): void {
      moving(may_move("agent", id), () => set({ editing: id, view: "agent" }));
    },

    async refreshSecrets(): Promise<void> {
      try {
        set({ secrets: await api.secretStatus() });
      } catch {
        // The last known map stays.
      }
    },

    // Puts a settings document that the back end answered into the store as it is.
    setConfig(config: AppConfig): void {
      set({ config });
    },

    async refreshAccount(): Promise<void> {
      if (!get().user) return;
      const [account, connector] = await Promise.all([
        api.account().catch(() => null),
        api.connectorStatus().catch(() => null),
      ]);
      set({ account, connector });
    },

    async setUser(user: User | null): Promise<void> {
      const changed = (get().user?.id ?? null) !== (user?.id ?? null);
      set({ user, account: null, connector: null });
      if (user) await actions.refreshAccount();
      // The engines' status says whether someone is signed in: it is read again only when that changed.
      // Probing every engine again for nothing (a start that restores no one) is a few threads and
      // programs run while the first view is being painted.
      if (changed) void actions.refreshEngines();
    },

    // Signs out locally whatever the back end answers; its failure still reaches the caller.
    async signOut(): Promise<void> {
      try {
        await api.logout();
      } finally {
        set({ user: null, account: null, connector: null });
        void actions.refreshEngines();
      }
    },
  };

  // At each frame the steps that waited for it are folded; a frame that found none ends the wait, so
  // the next step is folded on arrival again.
  function await_frame(frame: (run: () => void) => void): void {
    frame_awaited = true;
    frame(() => {
      if (waiting_steps.length === 0) {
        frame_awaited = false;
        return;
      }
      fold_waiting();
      await_frame(frame);
    });
  }

  function fold_waiting(): void {
    if (waiting_steps.length === 0) return;
    const steps = waiting_steps;
    waiting_steps = [];
    fold_steps(steps);
  }

  // Folds steps, in order, into the store with one update (each step still gets its own number), then
  // starts the reloads they ask for, in the same order. Each reload writes its own fields when it answers.
  function fold_steps(steps: readonly AgentEventPayload[]): void {
    const later: (() => void)[] = [];
    let s = get();
    for (const { sessionId, event } of steps) {
      const seq = s.seq + 1;
      switch (event.type) {
        case "started":
          run_begun(sessionId);
          s = { ...s, seq, running: with_id(s.running, sessionId), live: with_key(s.live, sessionId, []) };
          later.push(() => {
            void actions.loadMessages(sessionId);
            void actions.refreshSessions();
          });
          break;
        case "finished": {
          s = { ...s, seq, running: without_id(s.running, sessionId) };
          // The live items go only once the stored ones are back, so the run never vanishes from view,
          // and only when they are still this run's: a run that began meanwhile keeps its steps.
          const starts = run_starts.get(sessionId);
          later.push(() => {
            void actions.loadMessages(sessionId).then((loaded) => {
              if (loaded && run_starts.get(sessionId) === starts) set((s) => ({ live: with_key(s.live, sessionId, []) }));
            });
            void actions.refreshSessions();
            if (get().user) void actions.refreshAccount();
          });
          break;
        }
        case "usage":
          s = {
            ...s,
            seq,
            usage: with_key(s.usage, sessionId, {
              inputTokens: event.inputTokens,
              outputTokens: event.outputTokens,
              credits: event.credits ?? null,
              costUsd: event.costUsd ?? null,
            }),
          };
          break;
        default:
          if (event.type === "approvalResolved") resolved_meanwhile?.add(String(event.approvalId));
          s = { ...s, seq, live: with_key(s.live, sessionId, fold_step(s.live[sessionId] ?? [], event, seq, deps.now())) };
      }
    }
    store.set(s);
    for (const run of later) run();
  }

  return { store, actions };
}

export type AppStore = ReturnType<typeof create_app_store>;
