// The page side of the desktop host's bridge. The host injects `window.__CORVANE__` before any page
// script runs; tests install a mock of the same shape. Every failure that leaves this module is a
// normalised `AppError`, whatever shape the host rejected with (a CommandError object or a plain
// refusal text).

export interface PageBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (message: any) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __CORVANE__?: PageBridge;
  }
}

export interface AppError {
  message: string;
  code: string | null;
  status: number | null;
  details: unknown;
}

export const BRIDGE_MISSING = "The desktop bridge is not available";

// A failure that is an object with a `message` keeps its four fields (absent ones become null); any
// other failure becomes its text form with no code.
export function normalize_error(failure: unknown): AppError {
  if (failure !== null && typeof failure === "object" && "message" in failure) {
    const f = failure as Record<string, unknown>;
    return {
      message: String(f.message),
      code: typeof f.code === "string" ? f.code : null,
      status: typeof f.status === "number" ? f.status : null,
      details: f.details ?? null,
    };
  }
  return { message: String(failure), code: null, status: null, details: null };
}

export function page_bridge(): PageBridge | null {
  return typeof window === "undefined" ? null : (window.__CORVANE__ ?? null);
}

// The answers the host wrote into the page for its first calls (a JSON data block with the id
// "first-answers", by command name): each answers the first call of its command without arguments, once,
// and is forgotten then; every later call goes through the bridge. Read once, on the first call.
let first_answers: Map<string, unknown> | null = null;

function take_first_answer(cmd: string, args: Record<string, unknown>): { answer: unknown } | null {
  if (first_answers === null) {
    first_answers = new Map();
    const block = typeof document === "undefined" ? null : document.getElementById("first-answers");
    block?.remove();
    try {
      const parsed: unknown = JSON.parse(block?.textContent ?? "{}");
      if (parsed !== null && typeof parsed === "object") first_answers = new Map(Object.entries(parsed));
    } catch {
      // A block that does not parse answers nothing: the calls go through the bridge.
    }
  }
  if (!first_answers.has(cmd) || Object.keys(args).length > 0) return null;
  const answer = first_answers.get(cmd);
  first_answers.delete(cmd);
  return { answer };
}

// Calls one command (an application command or a "plugin:" command) and rejects with an AppError.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const first = take_first_answer(cmd, args);
  if (first) return first.answer as T;
  const bridge = page_bridge();
  if (!bridge) throw normalize_error({ message: BRIDGE_MISSING });
  try {
    return (await bridge.invoke(cmd, args)) as T;
  } catch (failure) {
    throw normalize_error(failure);
  }
}
