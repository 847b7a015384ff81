// The Settings screen's MCP servers section: the user's own tool servers listed from the settings
// document, with the form to add or edit one, a connection test, the on/off switch and deletion. Every
// change goes through the back end's server commands, whose answer (the whole settings document)
// replaces the store's copy.
import { useState } from "preact/hooks";
import { Globe, Pencil, Plus, SquareTerminal, Trash2 } from "../../components/icons";
import { api } from "../../bridge/commands";
import { Button, IconButton } from "../../components/Button";
import { ErrorNote } from "../../components/ErrorNote";
import { Field, Select } from "../../components/Field";
import { Badge, Panel } from "../../components/Panel";
import { Switch } from "../../components/Switch";
import { useI18n } from "../../i18n/provider";
import { appStore, useApp } from "../../store/app";
import { toast_error, toast_success } from "../../shell/toasts";
import { confirm_action } from "../../shell/window_events";
import { leave_then, useEscapeLeave, useLeaveGuard } from "../../platform/leave_guard";
import { MCP_SERVERS_MAX, mcp_detail, mcp_form_of, mcp_form_ready, mcp_name_typed, mcp_record, mcp_test_names, new_mcp_form, type McpForm, type McpServer } from "./mcp_form";

const input_value = (e: Event) => (e.currentTarget as HTMLInputElement).value;

function McpServerForm({ initial, onClose }: { initial: McpForm; onClose: () => void }) {
  const { t } = useI18n();
  const [form, setForm] = useState(initial);
  const [saving, setSaving] = useState(false);
  // A failed save is shown at the form, which stays open with what was typed.
  const [failure, setFailure] = useState<unknown>(null);
  const edit = (patch: Partial<McpForm>) => setForm((f) => ({ ...f, ...patch }));
  useLeaveGuard(JSON.stringify(form) !== JSON.stringify(initial));
  const cancel = () => leave_then(onClose);
  useEscapeLeave(cancel);

  const save = async () => {
    if (!mcp_form_ready(form) || saving) return;
    setSaving(true);
    setFailure(null);
    try {
      const args = form.kind === "stdio" ? await api.mcpSplitArgs(form.args) : [];
      const { server, token } = mcp_record(form, args);
      const saved = await api.mcpServerSave(server as unknown as Record<string, unknown>, form.original, token);
      appStore.set({ config: saved });
      onClose();
      toast_success(t("settings.saved"));
    } catch (failed) {
      setFailure(failed);
    } finally {
      setSaving(false);
    }
  };

  return (
    <div class="mcp-form" data-testid="mcp-form">
      <div class="settings-grid">
        <Field label={t("mcp.name")} hint={t("mcp.nameHint")}>
          <input class="input font-mono" value={form.name} placeholder="notion" data-field="mcp-name" onInput={(e) => edit({ name: mcp_name_typed(input_value(e)) })} />
        </Field>
        <Field label={t("mcp.type")}>
          <Select
            value={form.kind}
            onChange={(v) => edit({ kind: v === "stdio" ? "stdio" : "http" })}
            options={[
              { value: "http", label: t("mcp.http") },
              { value: "stdio", label: t("mcp.stdio") },
            ]}
            data-field="mcp-kind"
          />
        </Field>
      </div>
      {form.kind === "http" ? (
        <div class="settings-grid">
          <Field label={t("mcp.url")}>
            <input class="input font-mono" value={form.url} placeholder="https://mcp.example.com/mcp" data-field="mcp-url" onInput={(e) => edit({ url: input_value(e) })} />
          </Field>
          <Field label={t("mcp.token")} hint={form.hasToken ? t("mcp.tokenSaved") : t("common.optional")}>
            <input class="input font-mono" type="password" autocomplete="off" value={form.token} data-field="mcp-token" onInput={(e) => edit({ token: input_value(e) })} />
          </Field>
        </div>
      ) : (
        <>
          <div class="settings-grid">
            <Field label={t("mcp.command")}>
              <input class="input font-mono" value={form.command} placeholder="npx" data-field="mcp-command" onInput={(e) => edit({ command: input_value(e) })} />
            </Field>
            <Field label={t("mcp.args")} hint={t("mcp.argsHint")}>
              <input
                class="input font-mono"
                value={form.args}
                placeholder={'-y @modelcontextprotocol/server-filesystem "/home/me/My Documents"'}
                data-field="mcp-args"
                onInput={(e) => edit({ args: input_value(e) })}
              />
            </Field>
          </div>
          <p class="mcp-warning">{t("mcp.stdioWarning")}</p>
        </>
      )}
      {failure ? <ErrorNote failure={failure} /> : null}
      <div class="mcp-form-actions">
        <Button variant="ghost" onClick={cancel}>
          {t("memory.cancel")}
        </Button>
        <Button variant="primary" disabled={!mcp_form_ready(form) || saving} onClick={() => void save()} data-action="mcp-save">
          {t("settings.save")}
        </Button>
      </div>
    </div>
  );
}

function McpServerRow({ server, onEdit }: { server: McpServer; onEdit: () => void }) {
  const { t } = useI18n();
  const [testing, setTesting] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);

  const test = async () => {
    setTesting(true);
    setFailure(null);
    try {
      const names = await api.mcpServerTest(server.name);
      toast_success(t("mcp.testOk", { count: names.length }), mcp_test_names(names));
    } catch (failed) {
      setFailure(failed);
      toast_error(failed);
    } finally {
      setTesting(false);
    }
  };
  const toggle = async (enabled: boolean) => {
    try {
      const saved = await api.mcpServerSave({ ...server, enabled } as unknown as Record<string, unknown>, server.name, null);
      appStore.set({ config: saved });
    } catch (failure) {
      toast_error(failure);
    }
  };
  const remove = async () => {
    if (!confirm_action(t("mcp.deleteConfirm", { name: server.name }))) return;
    try {
      appStore.set({ config: await api.mcpServerDelete(server.name) });
    } catch (failure) {
      toast_error(failure);
    }
  };

  return (
    <li class="mcp-row" data-server={server.name}>
      <span class="mcp-row-icon" aria-hidden="true">
        {server.kind === "http" ? <Globe size={16} /> : <SquareTerminal size={16} />}
      </span>
      <div class="mcp-row-main">
        <div class="mcp-row-title">
          <span class="font-mono">{server.name}</span>
          <Badge>{server.kind === "http" ? t("mcp.http") : t("mcp.stdio")}</Badge>
        </div>
        <div class="mcp-row-detail font-mono" title={mcp_detail(server)}>
          {mcp_detail(server)}
        </div>
        {failure ? <ErrorNote failure={failure} /> : null}
      </div>
      <Button variant="ghost" disabled={testing} onClick={() => void test()} data-action="mcp-test">
        {testing ? t("common.loading") : t("mcp.test")}
      </Button>
      <Switch checked={server.enabled !== false} label={t("mcp.enabled")} onChange={(next) => void toggle(next)} />
      <IconButton label={t("memory.edit")} onClick={onEdit}>
        <Pencil size={15} />
      </IconButton>
      <IconButton label={t("mcp.delete")} onClick={() => void remove()}>
        <Trash2 size={15} />
      </IconButton>
    </li>
  );
}

export function McpServersSection() {
  const { t } = useI18n();
  const servers: McpServer[] = useApp((s) => (Array.isArray(s.config?.mcpServers) ? s.config.mcpServers : []));
  const [form, setForm] = useState<McpForm | null>(null);
  const [formKey, setFormKey] = useState(0);
  const open = (next: McpForm) =>
    leave_then(() => {
      setForm(next);
      setFormKey((k) => k + 1);
    });
  const edit = async (server: McpServer) => {
    let hasToken = false;
    try {
      hasToken = server.kind === "http" && (await api.mcpServerHasToken(server.name)) === true;
    } catch {
      // A failed question counts as no stored token.
    }
    open(mcp_form_of(server, hasToken));
  };

  return (
    <Panel section="mcp" title={t("mcp.title")} intro={t("mcp.intro")} class="mcp-section">
      <div class="mcp-header">
        <Button variant="primary" disabled={servers.length >= MCP_SERVERS_MAX} onClick={() => open(new_mcp_form())} data-action="mcp-add">
          <Plus size={14} aria-hidden="true" />
          {t("mcp.add")}
        </Button>
      </div>
      {form ? <McpServerForm key={formKey} initial={form} onClose={() => setForm(null)} /> : null}
      {servers.length === 0 && !form ? <p class="settings-line">{t("mcp.empty")}</p> : null}
      {servers.length > 0 ? (
        <ul class="mcp-list">
          {servers.map((server) => (
            <McpServerRow key={server.name} server={server} onEdit={() => void edit(server)} />
          ))}
        </ul>
      ) : null}
      <p class="field-hint mcp-note">{t("mcp.permissionNote")}</p>
    </Panel>
  );
}
