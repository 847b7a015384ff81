import { describe, expect, it } from "vitest";
import { bot_in_cloud, initial_bot_switches, local_bots, logs_append, op_wait, pulled_text, state_tone, type CloudStatus } from "./cloud";

const status = (ops: any[], bots: any[] = []): CloudStatus => ({
  server: { instance: { ops }, bots },
  localBots: { telegram: "f1", discord: "f2", slack: "f3" },
});

describe("the cloud screen's rules", () => {
  it("gives each state its tone", () => {
    const cases: [string, string][] = [
      ["provisioning", "accent"],
      ["running", "ok"],
      ["stopped", "neutral"],
      ["past_due", "accent"],
      ["suspended_other", "danger"],
      ["stopped_grace", "danger"],
      ["anything", "neutral"],
    ];
    for (const [state, tone] of cases) expect(state_tone(state), state).toBe(tone);
  });

  it("knows which local bots run in the cloud", () => {
    const s = status([], [
      { platform: "telegram", fingerprint: "f1", location: "cloud" },
      { platform: "discord", fingerprint: "other", location: "cloud" },
    ]);
    expect(local_bots(s)).toEqual(["telegram", "discord"]);
    expect(bot_in_cloud(s, "telegram")).toBe(true);
    expect(bot_in_cloud(s, "discord")).toBe(false);
    expect(initial_bot_switches(s)).toEqual({ telegram: false, discord: true });
  });

  it("keeps the newest 500 activity lines", () => {
    const lines = (from: number, n: number) =>
      Array.from({ length: n }, (_, i) => ({ seq: from + i, at: "", level: "info", text: "" }));
    const kept = logs_append(lines(1, 450), lines(451, 100));
    expect(kept.length).toBe(500);
    expect(kept[0].seq).toBe(51);
    expect(kept[499].seq).toBe(550);
  });

  it("waits for an operation until done, error or time-out", async () => {
    let clock = 0;
    const deps = (answers: CloudStatus[]) => ({
      status: async () => answers[Math.min(answers.length - 1, calls++)],
      now: () => clock,
      sleep: async (ms: number) => {
        clock += ms;
      },
    });
    let calls = 0;
    await expect(op_wait("op", deps([status([]), status([{ id: "op", status: "done" }])]))).resolves.toBeUndefined();
    calls = 0;
    await expect(op_wait("op", deps([status([{ id: "op", status: "error", error: "disk full" }])]))).rejects.toMatchObject({
      message: "disk full",
      code: "CLOUD_OP_FAILED",
    });
    calls = 0;
    await expect(op_wait("op", deps([status([{ id: "op", status: "error" }])]))).rejects.toMatchObject({
      message: "The cloud agent could not finish this step",
    });
    calls = 0;
    clock = 0;
    await expect(op_wait("op", deps([status([{ id: "op", status: "running" }])]))).rejects.toMatchObject({
      message: "The cloud agent did not answer in time",
      code: "CLOUD_OP_TIMEOUT",
    });
    expect(clock).toBeGreaterThan(600_000);

    // A move or an export always starts an operation: an answer without a usable one fails at once (no
    // status is read, no time passes) instead of reporting a finish nobody saw. Only a bot's placement may
    // come without one; an opId that is there but empty or not text is wrong for it too.
    const cases: [unknown, boolean, "resolves" | "CLOUD_OP_MISSING"][] = [
      [undefined, false, "CLOUD_OP_MISSING"],
      [null, false, "CLOUD_OP_MISSING"],
      ["", false, "CLOUD_OP_MISSING"],
      [42, false, "CLOUD_OP_MISSING"],
      [{ id: "op" }, false, "CLOUD_OP_MISSING"],
      [undefined, true, "resolves"],
      [null, true, "resolves"],
      ["", true, "CLOUD_OP_MISSING"],
      [7, true, "CLOUD_OP_MISSING"],
    ];
    for (const [id, optional, outcome] of cases) {
      calls = 0;
      clock = 0;
      const waited = op_wait(id, deps([status([{ id: "op", status: "running" }])]), optional);
      if (outcome === "resolves") await expect(waited).resolves.toBeUndefined();
      else await expect(waited).rejects.toMatchObject({ code: outcome });
      expect([calls, clock]).toEqual([0, 0]);
    }
  });
});

describe("the pull-back's toast", () => {
  it("counts what came in the locale's plural forms, agents and conversations too, and says when nothing came", async () => {
    const { english, load_catalogue } = await import("../../i18n/locales");
    const { translate, translate_count } = await import("../../i18n/catalogue");
    const shown = async (code: string, intl: string, answer: unknown) => {
      const catalogue = code === "en" ? english : await load_catalogue(code);
      return pulled_text(
        answer,
        (key, values) => translate(catalogue, english, key, values),
        (key, count) => translate_count(catalogue, english, key, count, undefined, intl),
        intl,
      );
    };
    const answer = { memoriesAdded: 1, skillsWritten: 0, schedules: 2, agents: 1, sessions: 3, messagesAdded: 1 };
    expect(await shown("en", "en-US", answer)).toBe("Brought back from the cloud: 1 memory, 2 schedules, 1 agent, 3 conversations, and 1 message.");
    expect(await shown("fr", "fr-FR", answer)).toBe("Rapatrié du cloud : 1 souvenir, 2 planifications, 1 agent, 3 conversations et 1 message.");
    expect(await shown("en", "en-US", { memoriesAdded: 0, sessions: 0 })).toBe("Nothing new came back from the cloud: everything was already here.");
    // An answer without counts, or with counts that are not numbers, brings nothing into the text.
    expect(await shown("en", "en-US", null)).toBe("Nothing new came back from the cloud: everything was already here.");
    expect(await shown("en", "en-US", { agents: "7", sessions: 1 })).toBe("Brought back from the cloud: 1 conversation.");
  });
});
