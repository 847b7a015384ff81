// The set-up control of a command-line engine: one button that installs the program when needed and
// then signs in, the live output line and sign-in link while a step runs, a code field for Claude's
// sign-in page, Cancel, and the failure in a red box.
import { useEffect, useRef, useState } from "preact/hooks";
import { Check } from "../../components/icons";
import { api } from "../../bridge/commands";
import { normalize_error } from "../../bridge/bridge";
import { on_cli_setup, subscribe_while } from "../../bridge/events";
import { useI18n } from "../../i18n/provider";
import { actions, appStore } from "../../store/app";
import { error_text } from "../../shell/error_text";
import { engine_readiness } from "../../engines/readiness";
import { useReadinessInputs } from "../../engines/use_readiness";
import { Button } from "../../components/Button";
import { Spinner } from "../../components/Spinner";

type Phase = "idle" | "install" | "login" | "failed";
export type Cli = "claude" | "codex";

const ENGINE_OF: Record<Cli, string> = { claude: "claude-code", codex: "codex" };

export function CliSetupControl({ cli }: { cli: Cli }) {
  const { t } = useI18n();
  const inputs = useReadinessInputs();
  const readiness = engine_readiness(ENGINE_OF[cli], inputs);
  const [phase, setPhase] = useState<Phase>("idle");
  const [line, setLine] = useState("");
  const [url, setUrl] = useState("");
  const [error, setError] = useState("");
  const [code, setCode] = useState("");
  const [submitted, setSubmitted] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    const stop = subscribe_while(
      on_cli_setup((event) => {
        if (!mounted.current || event.cli !== cli) return;
        if (event.kind === "line") setLine(event.text);
        else if (event.kind === "url") setUrl(event.text);
      }),
    );
    return () => {
      mounted.current = false;
      stop();
    };
  }, [cli]);

  if (readiness === "ready") {
    return (
      <div class="cli-setup" data-testid={`cli-setup-${cli}`}>
        <p class="setup-connected">
          <Check size={14} aria-hidden="true" /> {t("setup.connected")}
        </p>
      </div>
    );
  }

  const step = async (name: "install" | "login") => {
    setPhase(name);
    setLine("");
    setUrl("");
    setCode("");
    setSubmitted(false);
    await api.cliSetup(cli, name);
    await actions.refreshEngines();
  };

  const start = async () => {
    setError("");
    try {
      if (readiness === "notInstalled") await step("install");
      const status = appStore.get().engines?.[cli];
      if (status?.installed !== true) throw { message: t("setup.installNotFound") };
      if (status.loggedIn !== true) await step("login");
      if (mounted.current) setPhase("idle");
    } catch (failure) {
      if (!mounted.current) return;
      if (normalize_error(failure).code === "SETUP_CANCELLED") {
        setPhase("idle");
        return;
      }
      setError(error_text(failure));
      setPhase("failed");
      void actions.refreshEngines();
    }
  };

  const submit = async () => {
    try {
      await api.cliSetupInput(cli, code);
      setSubmitted(true);
    } catch (failure) {
      setError(error_text(failure));
    }
  };

  const busy = phase === "install" || phase === "login";
  return (
    <div class="cli-setup" data-testid={`cli-setup-${cli}`}>
      {!busy ? (
        <Button variant="primary" onClick={() => void start()}>
          {readiness === "notInstalled" ? t(`setup.${cli}.installAndConnect`) : t(`setup.${cli}.connect`)}
        </Button>
      ) : (
        <div class="cli-busy">
          <div class="cli-busy-title">
            <Spinner />
            {phase === "install" ? t(`setup.${cli}.installing`) : t("setup.waitingBrowser")}
          </div>
          {line ? (
            <div class="cli-line font-mono" title={line}>
              {line}
            </div>
          ) : null}
          {phase === "login" ? (
            <>
              <p class="setup-hint">{t(`setup.${cli}.approveHint`)}</p>
              {url ? (
                <button type="button" class="link-btn" onClick={() => void api.openUrl(url).catch(() => {})}>
                  {t("setup.openSignIn")}
                </button>
              ) : null}
              {cli === "claude" ? (
                <div class="cli-code">
                  <p class="setup-hint">{t("setup.codeHint")}</p>
                  <div class="inline-form">
                    <input
                      class="input"
                      value={code}
                      placeholder={t("setup.codePlaceholder")}
                      autocomplete="off"
                      spellcheck={false}
                      onInput={(e) => setCode((e.currentTarget as HTMLInputElement).value)}
                    />
                    <Button disabled={code.trim() === "" || submitted} onClick={() => void submit()}>
                      {t("setup.submitCode")}
                    </Button>
                  </div>
                </div>
              ) : null}
            </>
          ) : null}
          <Button variant="ghost" onClick={() => void api.cliSetupCancel(cli).catch(() => {})}>
            {t("agents.cancel")}
          </Button>
        </div>
      )}
      {phase === "failed" && error ? <div class="setup-error">{error}</div> : null}
      {readiness === "notInstalled" && !busy ? <p class="setup-hint">{t(`setup.${cli}.installNote`)}</p> : null}
    </div>
  );
}
