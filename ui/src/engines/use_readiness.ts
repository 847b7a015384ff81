// The readiness inputs of the current store, selected field by field so that a component redraws only
// when the engine status, the settings or the user change.
import { useMemo } from "preact/hooks";
import { useApp } from "../store/app";
import type { ReadinessInputs } from "./readiness";

export function useReadinessInputs(): ReadinessInputs {
  const engines = useApp((s) => s.engines);
  const config = useApp((s) => s.config);
  const user = useApp((s) => s.user);
  return useMemo(() => ({ engines, config, user }), [engines, config, user]);
}
