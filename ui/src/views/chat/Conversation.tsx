// The conversation of the open session: its stored items followed by the live items of its running
// turn, tool calls gathered into groups, then the working line and the usage line. Only the newest part
// is drawn at first and earlier parts join as the user scrolls up, so a long session opens quickly;
// each item is a memoised component, so a new step draws only what changed.
import { memo } from "../../components/memo";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { DrawnList, group_items, group_items_reusing, join_drawn, type DrawnItem } from "../../chat/tool_groups";
import { last_speaker_item } from "../../chat/conversation";
import { once_per_list } from "../../chat/once_per_list";
import { stored_to_items, type ViewItem } from "../../chat/view_items";
import { useI18n } from "../../i18n/provider";
import { actions, appStore, useApp } from "../../store/app";
import type { Agent, Session, StoredMessage } from "../../store/types";
import { after_paint } from "../../platform/idle";
import { format_compact, format_credits } from "../../format/format";
import { Orb } from "../../components/Orb";
import { AssistantText } from "./AssistantText";
import { ApprovalCard, NoticeItem, SpeakerLine, StoppedMark, SummaryDivider, UserBubble } from "./ItemViews";
import { ToolGroupView } from "./ToolGroupView";

const EMPTY: ViewItem[] = [];
const NONE_DRAWN: DrawnItem[] = [];
// Drawn items added per step of the window as the user scrolls up.
export const WINDOW_STEP = 150;
// The window a conversation opens with, at its newest items: more than a tall window shows, and few
// enough that opening or switching to a long conversation builds (and later drops) little of the page.
export const FIRST_WINDOW = 50;
// The drawn items go to the page in runs of this many, by their place in the conversation, each run a
// memoised component: a live step makes the page compare the one or two runs it touched, not every item
// in the window.
const RUN = 16;

function draw_item(item: DrawnItem, liveSpeaker: string | null, agents: readonly Agent[]) {
  switch (item.kind) {
    case "group":
      return <ToolGroupView key={item.id} tools={item.tools} />;
    case "user":
      return <UserBubble key={item.id} text={item.text} />;
    case "assistant":
      return <AssistantText key={item.id} text={item.text} />;
    case "speaker":
      return <SpeakerLine key={item.id} agent={agents.find((a) => a.id === item.agentId) ?? null} at={item.at} live={item.id === liveSpeaker} />;
    case "approval":
      return <ApprovalCard key={item.id} id={item.id} summary={item.summary} detail={item.detail} state={item.state} />;
    case "divider":
      return <SummaryDivider key={item.id} />;
    case "stopped":
      return <StoppedMark key={item.id} />;
    case "notice":
      return <NoticeItem key={item.id} code={item.code} message={item.message} />;
  }
}

// The grouping of each held list of stored items, kept as long as the list is held: switching back to a
// session neither groups its items again nor makes new groups of them.
const stored_drawn = once_per_list(group_items);

interface RunProps {
  items: DrawnItem[];
  liveSpeaker: string | null;
  // The agents, for the speaker lines: looked up here once per run instead of each line subscribing to
  // the store on its own.
  agents: readonly Agent[];
}

const same_run = (a: RunProps, b: RunProps) =>
  a.liveSpeaker === b.liveSpeaker && a.agents === b.agents && a.items.length === b.items.length && a.items.every((item, i) => item === b.items[i]);

// A run of drawn items; the items stay direct children of the column (a fragment, no box of its own).
const DrawnRun = memo(function DrawnRun({ items, liveSpeaker, agents }: RunProps) {
  return <>{items.map((item) => draw_item(item, liveSpeaker, agents))}</>;
}, same_run);

// The working and usage lines are drawn again only when their own props or subscriptions change, not
// with every step the conversation draws.
const WorkingLine = memo(function WorkingLine({ agentId }: { agentId: string | null }) {
  const { t } = useI18n();
  const agent = useApp((s) => s.agents.find((a) => a.id === agentId) ?? null);
  return (
    <div class="working-line" data-testid="working-line">
      {agent ? <Orb color={agent.color} name={agent.name} size="xs" live /> : null}
      <span class="working-text">{agent ? t("chat.workingAs", { name: agent.name }) : t("chat.working")}</span>
      <button type="button" class="btn btn-outline pill-ring working-stop" onClick={() => void actions.cancel()}>
        {t("chat.stop")}
      </button>
    </div>
  );
});

const UsageLine = memo(function UsageLine({ sessionId }: { sessionId: string }) {
  const { t, intlLocale } = useI18n();
  const usage = useApp((s) => s.usage[sessionId] ?? null);
  if (!usage) return null;
  const parts = [t("chat.usage", { input: format_compact(usage.inputTokens, intlLocale), output: format_compact(usage.outputTokens, intlLocale) })];
  if (usage.credits !== null) parts.push(t("chat.usageCredits", { credits: format_credits(usage.credits, intlLocale) }));
  if (usage.costUsd !== null) parts.push(t("chat.usageCost", { cost: usage.costUsd.toFixed(3) }));
  return (
    <div class="usage-line" data-testid="usage-line">
      {parts.join(" · ")}
    </div>
  );
});

// A made-up stretch of conversation with every common kind of item: the user's question, the agent's
// line, a tool call and its result, and an answer with prose and a code block.
function warm_up_messages(agentId: string | null): StoredMessage[] {
  const messages: StoredMessage[] = [];
  for (let n = 0; n < 8; n++) {
    const at = n * 4;
    const use = { t: "tool_use", id: `w${n}`, name: "read_file", input: { path: `src/file_${n}.ts` } };
    const result = { t: "tool_result", id: `w${n}`, content: "+a\n-b\n", is_error: false };
    messages.push(
      { id: at, role: "user", content: `Question ${n} about the build`, payload: null, agentId: null, createdAt: 0 },
      { id: at + 1, role: "assistant", content: "", payload: { blocks: [use] }, agentId, createdAt: 0 },
      { id: at + 2, role: "tool", content: "", payload: { blocks: [result] }, agentId, createdAt: 0 },
      { id: at + 3, role: "assistant", content: `Answer ${n}:\n\n\`\`\`ts\nconst x = ${n};\n\`\`\`\nAll good.`, payload: null, agentId, createdAt: 0 },
    );
  }
  return messages;
}

// The first conversation opened would otherwise pay for the first run of the code that maps, groups
// and draws its items (the script engine runs new code slowly until it has compiled it) and for the
// first styling and layout of each kind of item. Right after the chat screen is first on screen, a
// made-up conversation goes through all of that once, off screen and invisible, and is taken away in the
// same task, before anything is painted. Once per page.
let warmed = false;
export function ConversationWarmUp() {
  const [sample, setSample] = useState<DrawnItem[] | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (warmed) return;
    return after_paint(() => {
      warmed = true;
      setSample(group_items(stored_to_items(warm_up_messages(appStore.get().agents[0]?.id ?? null))));
    });
  }, []);
  useLayoutEffect(() => {
    if (!sample) return;
    box.current?.getBoundingClientRect();
    setSample(null);
  }, [sample]);
  if (!sample) return null;
  return (
    <div ref={box} class="conversation-warm-up" aria-hidden="true">
      <div class="conversation-column">{sample.map((item) => draw_item(item, null, appStore.get().agents))}</div>
    </div>
  );
}

// `leaving`, given by a holder that keeps the conversation drawn while another is open: set here to what
// takes the conversation back to its first window when it leaves the screen, so that one the user
// scrolled far up in does not stay drawn whole. Leaving and coming back draw nothing else again.
export function Conversation({ session, leaving }: { session: Session; leaving?: { current: (() => void) | null } }) {
  const { t } = useI18n();
  const stored = useApp((s) => s.stored[session.id]) ?? EMPTY;
  const live = useApp((s) => s.live[session.id]) ?? EMPTY;
  const running = useApp((s) => s.running.includes(session.id));
  const currentAgent = useApp((s) => s.agentId);
  // The stored items are grouped once; each live step groups only the live ones, and groups that did
  // not change keep their objects, so the runs they sit in are not drawn again. Whatever is looked up in
  // the stored items is looked up once too: a step costs what the run added, not the session's length.
  const storedDrawn = stored_drawn(stored);
  // The live items and the drawn list of the last step: the list holds their grouping.
  const previous = useRef<{ items: ViewItem[]; drawn: DrawnList | null }>({ items: EMPTY, drawn: null });
  const drawn = useMemo(() => {
    const last = previous.current;
    const liveDrawn = group_items_reusing(live, last.items, last.drawn?.live ?? NONE_DRAWN);
    const joined = join_drawn(storedDrawn, liveDrawn, last.drawn);
    previous.current = { items: live, drawn: joined };
    return joined;
  }, [storedDrawn, live]);
  const itemCount = stored.length + live.length;
  const storedSpeaker = useMemo(() => last_speaker_item(storedDrawn), [storedDrawn]);
  const speaker = useMemo(() => last_speaker_item(drawn.live) ?? storedSpeaker, [drawn, storedSpeaker]);
  const speakerAgent = speaker?.agentId ?? null;
  const agentsKnown = useApp((s) => s.agents);
  const workingAgent = speakerAgent && agentsKnown.some((a) => a.id === speakerAgent) ? speakerAgent : currentAgent;
  const lastSpeakerId = speaker?.id ?? null;

  const [shown, setShown] = useState(FIRST_WINDOW);
  useEffect(() => {
    if (!leaving) return;
    leaving.current = () => setShown(FIRST_WINDOW);
    return () => {
      leaving.current = null;
    };
  }, [leaving]);
  const scroller = useRef<HTMLDivElement>(null);
  const sentinel = useRef<HTMLDivElement>(null);
  const keep = useRef<{ height: number; top: number } | null>(null);
  const start = Math.max(0, drawn.length - shown);
  const liveSpeaker = running ? lastSpeakerId : null;
  const runs: [number, number][] = [];
  for (let from = start; from < drawn.length; from = from - (from % RUN) + RUN) runs.push([from, Math.min(drawn.length, from - (from % RUN) + RUN)]);

  // The end comes into view whenever items arrive or the running state changes. The scroll waits for
  // the next frame, where the page is laid out anyway: reading the height in the middle of an update
  // would lay the column out once more for every step, and steps that arrive within one frame share
  // one scroll. A kept conversation that is not on screen is left alone: reading its height would lay
  // out what it skips, and it is taken to its end when it opens.
  const pin = useRef(0);
  useLayoutEffect(() => {
    cancelAnimationFrame(pin.current);
    pin.current = requestAnimationFrame(() => {
      const el = scroller.current;
      if (el && el.checkVisibility?.() !== false) el.scrollTop = el.scrollHeight;
    });
  }, [itemCount, running]);
  useEffect(() => () => cancelAnimationFrame(pin.current), []);

  // Earlier items joining the window keep what the user sees in place.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && keep.current) {
      el.scrollTop = keep.current.top + (el.scrollHeight - keep.current.height);
      keep.current = null;
    }
  }, [shown]);

  useEffect(() => {
    const el = sentinel.current;
    const root = scroller.current;
    if (!el || !root || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        keep.current = { height: root.scrollHeight, top: root.scrollTop };
        setShown((n) => n + WINDOW_STEP);
      },
      { root, rootMargin: "600px 0px 0px 0px" },
    );
    observer.observe(el);
    return () => observer.disconnect();
  }, [start > 0, shown]);

  return (
    <div class="conversation scroll-thin" ref={scroller} data-testid="conversation">
      <div class="conversation-column">
        {session.origin !== "desktop" ? (
          <p class="origin-note">{t("chat.readOnlyOrigin", { origin: t("origin." + session.origin) })}</p>
        ) : null}
        {start > 0 ? <div ref={sentinel} class="conversation-sentinel" /> : null}
        {runs.map(([from, to]) => (
          <DrawnRun key={from - (from % RUN)} items={drawn.slice(from, to)} liveSpeaker={liveSpeaker} agents={agentsKnown} />
        ))}
        {running ? <WorkingLine agentId={workingAgent} /> : null}
        <UsageLine sessionId={session.id} />
      </div>
    </div>
  );
}
