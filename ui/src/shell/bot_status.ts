// A bot-status list: each screen that shows bots keeps its own, read once from `bot_status` and kept
// current by "gateway-status" events. A failed read leaves the list empty and shows nothing.
import { useEffect, useState } from "preact/hooks";
import { api } from "../bridge/commands";
import { on_gateway_status, subscribe_while } from "../bridge/events";
import type { GatewayStatus } from "../store/types";

// An event replaces the record of its platform (or adds one).
export function apply_status_event(list: GatewayStatus[], status: GatewayStatus): GatewayStatus[] {
  return [...list.filter((s) => s.platform !== status.platform), status];
}

// The first read's records, except for platforms an event already reported: the event is newer.
export function apply_status_read(list: GatewayStatus[], read: GatewayStatus[]): GatewayStatus[] {
  const reported = new Set(list.map((s) => s.platform));
  return [...read.filter((s) => !reported.has(s.platform)), ...list];
}

export function useBotStatuses(): GatewayStatus[] {
  const [list, setList] = useState<GatewayStatus[]>([]);
  useEffect(() => {
    let live = true;
    const stop = subscribe_while(on_gateway_status((status) => setList((prev) => apply_status_event(prev, status))));
    api.botStatus().then(
      (read) => live && Array.isArray(read) && setList((prev) => apply_status_read(prev, read)),
      () => {},
    );
    return () => {
      live = false;
      stop();
    };
  }, []);
  return list;
}
