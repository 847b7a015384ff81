// The message catalogues in the built interface: each is plain data, and written as object literals the
// script engine parses, compiles and runs a property store for every one of their thousand-odd texts
// before the first view can draw. Read by the engine's JSON reader from one string, the same data costs a
// fraction of that. Used by the build (vite.config.ts) on the catalogue modules only.

// A module's namespace, from its compiled text.
export function module_of(code: string): Promise<Record<string, unknown>> {
  return import(/* @vite-ignore */ `data:text/javascript;base64,${Buffer.from(code).toString("base64")}`);
}

// The catalogue module as JSON read at run time, keeping its exports: each section by name, and the
// whole as the default, the sections being the very objects the default holds. Null, which the build
// refuses, for a module that is not plain data: a value that is not text or a table, an export that is
// not one of the default's sections, or a module that fails to run.
export async function catalogue_as_json(code: string): Promise<string | null> {
  let module: Record<string, unknown>;
  try {
    module = await module_of(code);
  } catch {
    return null;
  }
  const whole = module.default as Record<string, unknown> | undefined;
  if (!is_table(whole)) return null;
  const names = Object.keys(module).filter((name) => name !== "default");
  if (!names.every((name) => /^[A-Za-z_$][\w$]*$/.test(name) && whole[name] === module[name])) return null;
  const exports = names.map((name) => `export const ${name} = catalogue.${name};`).join("\n");
  return `const catalogue = JSON.parse(${JSON.stringify(JSON.stringify(whole))});\n${exports}\nexport default catalogue;\n`;
}

// Texts in tables, all the way down, each table met once.
function is_table(value: unknown, seen = new Set<object>()): value is Record<string, unknown> {
  if (value === null || typeof value !== "object" || Array.isArray(value) || seen.has(value)) return false;
  if (Object.getPrototypeOf(value) !== Object.prototype) return false;
  seen.add(value);
  return Object.values(value).every((v) => typeof v === "string" || is_table(v, seen));
}
