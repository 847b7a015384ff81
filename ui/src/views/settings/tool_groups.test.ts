import { describe, expect, it } from "vitest";
import { disabled_with, group_badge, type ToolsStatus } from "./tool_groups";

const label = (id: string) => `L:${id}`;

describe("tool groups", () => {
  it("badges follow the status", () => {
    const status: ToolsStatus = { browserPath: null, speechEngine: "espeak-ng", searchProvider: "duckduckgo", imageProvider: null, speechProvider: "system" };
    expect(group_badge("shell", true, status, label)).toEqual({ key: "tools.off" });
    expect(group_badge("files", false, null, label)).toBeNull();
    expect(group_badge("files", false, status, label)).toEqual({ key: "tools.ready" });
    expect(group_badge("web", false, status, label)).toEqual({ key: "tools.using", values: { name: "L:duckduckgo" } });
    expect(group_badge("browser", false, status, label)).toEqual({ key: "tools.browser.missing", warn: true });
    expect(group_badge("browser", false, { ...status, browserPath: "/usr/bin/chromium" }, label)).toEqual({ key: "tools.browser.found" });
    expect(group_badge("image", false, status, label)).toEqual({ key: "tools.needsSetup", warn: true });
    expect(group_badge("image", false, { ...status, imageProvider: "openai" }, label)).toEqual({ key: "tools.using", values: { name: "L:openai" } });
    expect(group_badge("speech", false, status, label)).toEqual({ key: "tools.using", values: { name: "espeak-ng" } });
    expect(group_badge("speech", false, { ...status, speechProvider: "openai" }, label)).toEqual({ key: "tools.using", values: { name: "L:openai" } });
    expect(group_badge("speech", false, { ...status, speechEngine: null }, label)).toEqual({ key: "tools.needsSetup", warn: true });
  });

  it("a switch appends or removes its group once", () => {
    expect(disabled_with([], "shell", false)).toEqual(["shell"]);
    expect(disabled_with(["web", "shell"], "shell", true)).toEqual(["web"]);
    expect(disabled_with(["shell"], "shell", false)).toEqual(["shell"]);
  });
});
