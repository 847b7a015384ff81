// Agent mentions in the composer's text: which agents a message addresses, the mention being typed at
// the caret, the rows of the mention list, and the edits a pick makes. All pure, on plain texts.

export interface NamedAgent {
  id: string;
  name: string;
}

const WHITESPACE = /\s/u;
// What may follow a mentioned name: the end of the text, whitespace or one of these.
const NAME_STOPS = new Set([".", ",", "!", "?", ";", ":", ")", "]", "}", "'", '"', "…"]);

export const MENTION_QUERY_MAX = 40;
export const MENTION_ROWS_MAX = 6;

// An "@" counts only at the start of the text or after whitespace or "(".
function at_sign_counts(text: string, at: number): boolean {
  if (at === 0) return true;
  const before = text[at - 1];
  return before === "(" || WHITESPACE.test(before);
}

const lower = (s: string) => s.toLocaleLowerCase();

// The ids of the agents the text mentions, in order of first mention. Longer names are tried first,
// so "@Anna" is not taken for "@Ann"; a name must be followed by the end, whitespace or a stop.
export function addressed_agents(text: string, agents: readonly NamedAgent[]): string[] {
  const ordered = agents
    .map((agent, index) => ({ agent, index, length: Array.from(agent.name).length }))
    .sort((a, b) => b.length - a.length || a.index - b.index)
    .map((x) => x.agent)
    .filter((a) => a.name !== "");
  const ids: string[] = [];
  for (let at = text.indexOf("@"); at >= 0; at = text.indexOf("@", at + 1)) {
    if (!at_sign_counts(text, at)) continue;
    const rest = text.slice(at + 1);
    const found = ordered.find((a) => {
      if (lower(rest.slice(0, a.name.length)) !== lower(a.name)) return false;
      const next = rest.slice(a.name.length, a.name.length + 1);
      return next === "" || WHITESPACE.test(next) || NAME_STOPS.has(next);
    });
    if (found && !ids.includes(found.id)) ids.push(found.id);
  }
  return ids;
}

export interface TypedMention {
  // Index of the "@" and the text between it and the caret.
  start: number;
  query: string;
}

// The mention being typed before the caret, or null.
export function mention_at_caret(text: string, caret: number): TypedMention | null {
  const before = text.slice(0, caret);
  const start = before.lastIndexOf("@");
  if (start < 0 || !at_sign_counts(before, start)) return null;
  const query = before.slice(start + 1);
  if (Array.from(query).length > MENTION_QUERY_MAX || /[\r\n]/.test(query) || /\s\s/u.test(query)) return null;
  return { start, query };
}

// The agents the mention list offers: the first six whose name contains the query. The list is not
// shown (null) when the mention is complete: the one match equals the query, or nothing matches and
// the query starts with a whole agent name followed by whitespace (the user is writing after a picked
// mention, and Enter must send rather than offer to create an agent).
export function mention_rows<A extends NamedAgent>(query: string, agents: readonly A[]): A[] | null {
  const q = lower(query);
  const matches = agents.filter((a) => lower(a.name).includes(q));
  if (matches.length === 1 && lower(matches[0].name) === q) return null;
  if (matches.length === 0 && agents.some((a) => a.name !== "" && q.startsWith(lower(a.name)) && WHITESPACE.test(q.charAt(a.name.length)))) return null;
  return matches.slice(0, MENTION_ROWS_MAX);
}

// Picking an agent replaces "@query" with "@Name " and puts the caret after the space.
export function pick_mention(text: string, mention: TypedMention, caret: number, name: string): { text: string; caret: number } {
  const inserted = "@" + name + " ";
  return { text: text.slice(0, mention.start) + inserted + text.slice(caret), caret: mention.start + inserted.length };
}

// The addressee picker's append: trailing whitespace dropped, a space when the text is not blank, the
// mention and a space.
export function append_mention(text: string, name: string): string {
  const kept = text.replace(/\s+$/u, "");
  return (kept.trim() === "" ? "" : kept + " ") + "@" + name + " ";
}

// The agents a message would go to: the addressed agents that still exist, else the current one.
export function recipients<A extends NamedAgent>(addressed: readonly string[], agents: readonly A[], current: string | null): A[] {
  const found = addressed.map((id) => agents.find((a) => a.id === id)).filter((a): a is A => a !== undefined);
  if (found.length > 0) return found;
  const fallback = agents.find((a) => a.id === current) ?? agents[0];
  return fallback ? [fallback] : [];
}
