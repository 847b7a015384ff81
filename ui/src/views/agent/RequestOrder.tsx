// The request order editor: the agent's engines from the top, each with its readiness and set-up
// panel, the condition under which the next one takes over, drag, move and remove, and the engines
// that can still be added.
import { Fragment } from "preact";
import { useState } from "preact/hooks";
import { ArrowDown, ArrowUp, GripVertical, Plus, X } from "../../components/icons";
import { useI18n } from "../../i18n/provider";
import { actions } from "../../store/app";
import { ENGINE_IDS, engine_description_key, engine_name_key, engine_readiness, type ReadinessInputs } from "../../engines/readiness";
import { move_to, takeover_key } from "../../agents/draft";
import { IconButton } from "../../components/Button";
import { EngineSetupPanel } from "../engines/EngineSetupPanel";

// Engines offered to add before "{{n}} more" is pressed.
const ADD_SHOWN = 4;

export function RequestOrder({ order, inputs, onChange }: { order: string[]; inputs: ReadinessInputs; onChange: (next: string[]) => void }) {
  const { t } = useI18n();
  const [openPanel, setOpenPanel] = useState<string | null>(null);
  const [over, setOver] = useState<number | null>(null);
  const [showAll, setShowAll] = useState(false);
  const addable = ENGINE_IDS.filter((id) => !order.includes(id));
  const shownAddable = showAll ? addable : addable.slice(0, ADD_SHOWN);

  const drop = (to: number, engine: string) => {
    setOver(null);
    const from = order.indexOf(engine);
    if (from >= 0 && from !== to) onChange(move_to(order, from, to));
  };

  return (
    <div class="request-order" data-testid="request-order">
      {order.length === 0 ? <p class="editor-muted">{t("agents.noEngines")}</p> : null}
      <ol class="engine-rows">
        {order.map((id, i) => {
          const readiness = engine_readiness(id, inputs);
          const ready = readiness === "ready";
          return (
            <Fragment key={id}>
              <li
                class={`engine-row ${over === i ? "engine-row-over" : ""}`}
                data-engine={id}
                draggable
                onDragStart={(e) => e.dataTransfer?.setData("text/plain", id)}
                onDragOver={(e) => {
                  e.preventDefault();
                  setOver(i);
                }}
                onDragLeave={() => setOver(null)}
                onDrop={(e) => {
                  e.preventDefault();
                  drop(i, e.dataTransfer?.getData("text/plain") ?? "");
                }}
              >
                <div class="engine-row-main">
                  <GripVertical class="engine-grip" size={14} aria-hidden="true" />
                  <span class={`engine-badge ${ready ? "engine-badge-ready" : ""}`}>{i + 1}</span>
                  <button type="button" class="engine-open" aria-expanded={openPanel === id} onClick={() => setOpenPanel(openPanel === id ? null : id)}>
                    <span class="engine-name" title={t(engine_name_key(id))}>
                      {t(engine_name_key(id))}
                    </span>
                    <span class="engine-desc" title={t(engine_description_key(id))}>
                      {t(engine_description_key(id))}
                    </span>
                  </button>
                  {ready ? (
                    <span class="engine-state engine-state-ready">{t("engine.ready")}</span>
                  ) : (
                    <span class="engine-state engine-state-warn">
                      {t("engine." + readiness)}
                      <button type="button" class="link-btn" onClick={() => void actions.refreshEngines()}>
                        {t("agents.recheck")}
                      </button>
                    </span>
                  )}
                  <span class="engine-tools">
                    <IconButton label={t("agents.moveUp")} disabled={i === 0} onClick={() => onChange(move_to(order, i, i - 1))}>
                      <ArrowUp size={14} />
                    </IconButton>
                    <IconButton label={t("agents.moveDown")} disabled={i === order.length - 1} onClick={() => onChange(move_to(order, i, i + 1))}>
                      <ArrowDown size={14} />
                    </IconButton>
                    <IconButton label={t("agents.removeEngine")} onClick={() => onChange(order.filter((x) => x !== id))}>
                      <X size={14} />
                    </IconButton>
                  </span>
                </div>
                {openPanel === id ? <EngineSetupPanel engine={id} /> : null}
              </li>
              {i < order.length - 1 ? <li class="engine-connector">{t(takeover_key(id))}</li> : null}
            </Fragment>
          );
        })}
      </ol>
      {addable.length > 0 ? (
        <div class="engine-add">
          <span class="field-label">{t("agents.addEngine")}</span>
          <div class="engine-add-list">
            {shownAddable.map((id) => (
              <button
                key={id}
                type="button"
                class={`chip ${engine_readiness(id, inputs) === "ready" ? "chip-ready" : ""}`}
                data-add-engine={id}
                onClick={() => {
                  onChange([...order, id]);
                  setOpenPanel(id);
                }}
              >
                <Plus size={12} aria-hidden="true" />
                {t(engine_name_key(id))}
              </button>
            ))}
            {addable.length > ADD_SHOWN ? (
              <button type="button" class="link-btn" onClick={() => setShowAll(!showAll)}>
                {showAll ? t("agents.fewerEngines") : t("agents.moreEngines", { n: addable.length - ADD_SHOWN })}
              </button>
            ) : null}
          </div>
        </div>
      ) : null}
    </div>
  );
}
