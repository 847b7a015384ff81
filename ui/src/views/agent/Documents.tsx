// The agent's documents: the reference documents it should know (added from files, removed at once)
// and its document space, where it saves what it writes. A new agent keeps chosen files pending until
// it is created.
import { useEffect, useState } from "preact/hooks";
import { FileText, FolderOpen, Plus, X } from "../../components/icons";
import { api } from "../../bridge/commands";
import { useI18n } from "../../i18n/provider";
import { confirm_action } from "../../shell/window_events";
import { toast_error, toast_success } from "../../shell/toasts";
import { doc_size } from "../../agents/draft";
import { file_name } from "../../format/format";
import { Button } from "../../components/Button";

interface DocEntry {
  name: string;
  size: number;
}

function Tile({ name, size, removeLabel, onRemove }: { name: string; size: number; removeLabel: string; onRemove: () => void }) {
  return (
    <li class="doc-tile" data-doc={name}>
      <FileText size={15} aria-hidden="true" />
      <span class="doc-name" title={name}>
        {name}
      </span>
      {doc_size(size) ? <span class="doc-size">{doc_size(size)}</span> : null}
      <button type="button" class="doc-remove" aria-label={removeLabel} title={removeLabel} onClick={onRemove}>
        <X size={12} aria-hidden="true" />
      </button>
    </li>
  );
}

export function Documents({ agentId, pending, onPending }: { agentId: string | null; pending: string[]; onPending: (paths: string[]) => void }) {
  const { t } = useI18n();
  const [docs, setDocs] = useState<{ knowledge: DocEntry[]; files: DocEntry[] }>({ knowledge: [], files: [] });

  const reload = async () => {
    if (!agentId) return;
    try {
      const answer: any = await api.agentDocs(agentId);
      setDocs({ knowledge: answer?.knowledge ?? [], files: answer?.files ?? [] });
    } catch (failure) {
      toast_error(failure);
    }
  };
  useEffect(() => {
    void reload();
    if (!agentId) return;
    const onFocus = () => void reload();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [agentId]);

  const add = async () => {
    let chosen: unknown;
    try {
      chosen = await api.dialogOpen({ multiple: true, directory: false });
    } catch (failure) {
      toast_error(failure);
      return;
    }
    const paths = (Array.isArray(chosen) ? chosen : typeof chosen === "string" ? [chosen] : []).filter((p): p is string => typeof p === "string");
    if (paths.length === 0) return;
    if (!agentId) {
      onPending([...pending, ...paths.filter((p, i) => !pending.includes(p) && paths.indexOf(p) === i)]);
      return;
    }
    try {
      const n = await api.agentDocsAdd(agentId, paths);
      toast_success(t("agents.docsAdded", { n }));
    } catch (failure) {
      toast_error(failure);
    }
    await reload();
  };

  const remove = async (kind: "knowledge" | "files", name: string) => {
    if (!agentId) return;
    if (kind === "files" && !confirm_action(t("agents.deleteFileConfirm", { name }))) return;
    try {
      await api.agentDocRemove(agentId, kind, name);
    } catch (failure) {
      toast_error(failure);
    }
    await reload();
  };

  const knowledge = agentId ? docs.knowledge : pending.map((p) => ({ name: file_name(p), size: 0, path: p }));
  return (
    <section class="editor-section" data-testid="documents">
      <h2 class="editor-heading">{t("agents.documents")}</h2>
      <p class="editor-muted">{t("agents.documentsIntro")}</p>
      <div class="doc-block">
        <div class="doc-block-head">
          <div>
            <div class="field-label">{t("agents.knowledge")}</div>
            <div class="field-hint">{t("agents.knowledgeHint")}</div>
          </div>
          <Button onClick={() => void add()}>
            <Plus size={13} aria-hidden="true" />
            {t("agents.addDocs")}
          </Button>
        </div>
        {knowledge.length === 0 ? (
          <p class="editor-muted">{t("agents.noDocs")}</p>
        ) : (
          <ul class="doc-tiles">
            {knowledge.map((doc, i) => (
              <Tile
                key={agentId ? doc.name : pending[i]}
                name={doc.name}
                size={doc.size}
                removeLabel={t("agents.removeDoc", { name: doc.name })}
                onRemove={() => (agentId ? void remove("knowledge", doc.name) : onPending(pending.filter((_, j) => j !== i)))}
              />
            ))}
          </ul>
        )}
      </div>
      <div class="doc-block">
        <div class="doc-block-head">
          <div>
            <div class="field-label">{t("agents.space")}</div>
            <div class="field-hint">{t("agents.spaceHint")}</div>
          </div>
          {agentId ? (
            <Button onClick={() => void api.agentOpenFolder(agentId, "files").catch(toast_error)}>
              <FolderOpen size={13} aria-hidden="true" />
              {t("agents.openFolder")}
            </Button>
          ) : null}
        </div>
        {!agentId ? (
          <p class="editor-muted">{t("agents.spaceAfterSave")}</p>
        ) : docs.files.length === 0 ? (
          <p class="editor-muted">{t("agents.spaceEmpty")}</p>
        ) : (
          <ul class="doc-tiles">
            {docs.files.map((doc) => (
              <Tile key={doc.name} name={doc.name} size={doc.size} removeLabel={t("agents.removeDoc", { name: doc.name })} onRemove={() => void remove("files", doc.name)} />
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
