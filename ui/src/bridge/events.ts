// Subscriptions to the back end's seven events. Each registers a callback with the page bridge, asks
// the host to deliver the event to it ("plugin:event|listen") and hands back a function that ends the
// subscription: the callback is removed first, then the host is told ("plugin:event|unlisten").
import { invoke, normalize_error, page_bridge, BRIDGE_MISSING } from "./bridge";
import type { AgentEventPayload, GatewayStatus } from "../store/types";

export type Unlisten = () => void;

export const EVENT_NAMES = [
  "agent-event",
  "monitor-updated",
  "gateway-status",
  "gateway-paired",
  "signal-setup",
  "cli-setup",
  "auth-expired",
] as const;
export type EventName = (typeof EVENT_NAMES)[number];

export async function listen<T = unknown>(event: EventName, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = page_bridge();
  if (!bridge) throw normalize_error({ message: BRIDGE_MISSING });
  const callback = bridge.transformCallback((message: { payload?: T } | undefined) => handler(message?.payload as T));
  let listener: number;
  try {
    listener = await invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: callback });
  } catch (error) {
    bridge.unregisterCallback(callback);
    throw error;
  }
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    bridge.unregisterCallback(callback);
    invoke("plugin:event|unlisten", { event, eventId: listener }).catch(() => {});
  };
}

export interface CliSetupEvent {
  cli: string;
  step: string;
  kind: string;
  text: string;
}
export interface SignalSetupEvent {
  stage: string;
  percent?: number;
  text: string;
}
export interface GatewayPairedEvent {
  platform: string;
  user: string;
}

export const on_agent_event = (cb: (p: AgentEventPayload) => void) => listen("agent-event", cb);
export const on_monitor_updated = (cb: () => void) => listen("monitor-updated", () => cb());
export const on_gateway_status = (cb: (p: GatewayStatus) => void) => listen("gateway-status", cb);
export const on_gateway_paired = (cb: (p: GatewayPairedEvent) => void) => listen("gateway-paired", cb);
export const on_signal_setup = (cb: (p: SignalSetupEvent) => void) => listen("signal-setup", cb);
export const on_cli_setup = (cb: (p: CliSetupEvent) => void) => listen("cli-setup", cb);
export const on_auth_expired = (cb: () => void) => listen("auth-expired", () => cb());

// Ties a subscription to a component's life: the returned cleanup ends it, also when the subscription
// is still being set up (it is ended as soon as it exists). A refused subscription stays silent.
export function subscribe_while(subscribe: Promise<Unlisten>): () => void {
  let stop: Unlisten | null = null;
  let gone = false;
  subscribe.then(
    (unlisten) => (gone ? unlisten() : (stop = unlisten)),
    () => {},
  );
  return () => {
    gone = true;
    stop?.();
  };
}
