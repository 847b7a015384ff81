import { readFileSync, readdirSync } from "node:fs";
import { transform } from "esbuild";
import { describe, expect, it } from "vitest";
import { catalogue_as_json, module_of } from "./catalogue_json";

async function built(source: string): Promise<string | null> {
  const { code } = await transform(source, { loader: "ts", format: "esm" });
  return catalogue_as_json(code);
}

describe("catalogues as JSON in the build", () => {
  it("keeps every section and the whole, the sections being the whole's own tables", async () => {
    const code = await built(`
      export const nav = { chat: "Chat", more: "{{n}} more", quote: "\\"x\\" \\u2060 \`y\`" };
      export const deep = { a: { b: { c: "d" } } };
      const all = { nav, deep };
      export default all;`);
    expect(code).toContain("JSON.parse(");
    const module = await module_of(code!) as any;
    expect(module.default).toEqual({ nav: { chat: "Chat", more: "{{n}} more", quote: '"x" \u2060 `y`' }, deep: { a: { b: { c: "d" } } } });
    expect(module.nav).toBe(module.default.nav);
    expect(module.deep).toBe(module.default.deep);
  });

  it.each([
    ["a value that is not text", `export const a = { n: 1 }; export default { a };`],
    ["a function", `export const a = { f: () => "x" }; export default { a };`],
    ["a list", `export const a = { l: ["x"] }; export default { a };`],
    ["an export outside the whole", `export const a = { x: "1" }; export const b = { y: "2" }; export default { a };`],
    ["an export that is a copy", `export const a = { x: "1" }; export default { a: { x: "1" } };`],
    ["no default", `export const a = { x: "1" };`],
    ["a module that fails", `throw new Error("no");`],
  ])("refuses a module with %s", async (_, source) => {
    expect(await built(source)).toBeNull();
  });

  // Each catalogue is built, run twice and read through the test's own module pipeline: a second or more
  // when the rest of the suite shares the machine, so each has a bound of its own.
  const folder = new URL("./", import.meta.url);
  const files = ["en.ts", ...readdirSync(new URL("locales/", folder)).map((f) => `locales/${f}`)];
  it.each(files)("reads %s back as the same texts", { timeout: 30_000 }, async (file) => {
    const code = await built(readFileSync(new URL(file, folder), "utf8"));
    expect(code).not.toBeNull();
    const [module, source] = await Promise.all([module_of(code!) as Promise<any>, import(/* @vite-ignore */ `./${file.replace(/\.ts$/, "")}`)]);
    expect(module.default).toEqual(source.default);
    for (const name of Object.keys(source).filter((n) => n !== "default")) expect(module[name], name).toBe(module.default[name]);
  });
});
