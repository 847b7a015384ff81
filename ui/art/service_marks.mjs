// Writes the brand marks of the outside services the monitor names: the larger marks as SVG files of
// their own (../src/views/monitor/marks/), the smaller ones as data URLs in one generated module
// (../src/views/monitor/service_marks.gen.ts). The shapes come from two icon sets under the CC0 licence
// (simple-icons and @iconify-json/logos, both dev dependencies); Outlook, which neither has, is drawn
// here. Run by hand when the set of services changes: node art/service_marks.mjs
import { mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const simple = require("simple-icons");
const logos = require("@iconify-json/logos/icons.json");
const here = fileURLToPath(new URL(".", import.meta.url));
const out_dir = here + "../src/views/monitor/";

// A simple-icons mark: one path on a 24 × 24 grid, in the brand's colour, or black for a mark that the
// dark theme inverts.
function from_simple(name, mono) {
  const icon = simple["si" + name[0].toUpperCase() + name.slice(1)];
  if (!icon) throw new Error("simple-icons has no " + name);
  const fill = mono ? "#000" : "#" + icon.hex;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="${fill}" d="${icon.path}"/></svg>`;
}

// A mark of the logos set, in its own colours.
function from_logos(name) {
  const icon = logos.icons[name];
  if (!icon) throw new Error("logos has no " + name);
  const w = icon.width ?? logos.width;
  const h = icon.height ?? logos.height;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${w} ${h}">${icon.body}</svg>`;
}

// Outlook: a blue tile with an open envelope behind a white "O" plate.
const OUTLOOK = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">
<rect x="10" y="5" width="20" height="22" rx="2" fill="#0a64ad"/>
<path d="M10 14l10 7 10-7v11a2 2 0 0 1-2 2H12a2 2 0 0 1-2-2z" fill="#28a8ea"/>
<path d="M10 14l10 7 10-7" fill="none" stroke="#0f78d4" stroke-width="1.2"/>
<rect x="2" y="9" width="16" height="14" rx="2" fill="#0f78d4"/>
<ellipse cx="10" cy="16" rx="4.2" ry="4.6" fill="none" stroke="#fff" stroke-width="2.2"/>
</svg>`;

// The marks kept as files, by slug (the file name is the slug, ".mono" added for one-colour marks).
const FILES = {
  google: from_logos("google-icon"),
  "google-sheets": from_simple("googlesheets"),
  instagram: from_logos("instagram-icon"),
  "microsoft-outlook": OUTLOOK,
  "microsoft-teams": from_logos("microsoft-teams"),
  "ollama.mono": from_simple("ollama", true),
  salesforce: from_logos("salesforce"),
};

const MONO = new Set(["anthropic", "aws", "confluence", "github", "ollama", "openai", "sentry", "vercel", "x"]);
const SIMPLE_NAMES = {
  gmail: "gmail", "google-calendar": "googlecalendar", "google-drive": "googledrive", "google-docs": "googledocs",
  github: "github", gitlab: "gitlab", vercel: "vercel", cloudflare: "cloudflare", docker: "docker", postgresql: "postgresql",
  supabase: "supabase", sentry: "sentry", npm: "npm", notion: "notion", confluence: "confluence", airtable: "airtable",
  dropbox: "dropbox", discord: "discord", telegram: "telegram", whatsapp: "whatsapp", zoom: "zoom", linear: "linear",
  jira: "jira", trello: "trello", asana: "asana", figma: "figma", hubspot: "hubspot", stripe: "stripe", shopify: "shopify",
  x: "x", youtube: "youtube", anthropic: "anthropic", claude: "claude", gemini: "googlegemini",
};
const INLINE = Object.fromEntries(Object.entries(SIMPLE_NAMES).map(([slug, name]) => [slug, from_simple(name, MONO.has(slug))]));
// Brands simple-icons does not carry.
INLINE.aws = from_logos("aws").replace(/fill="#[0-9a-f]+"/gi, 'fill="#000"');
INLINE.slack = from_logos("slack-icon");
INLINE.linkedin = from_logos("linkedin-icon");
INLINE.openai = from_logos("openai-icon");

mkdirSync(out_dir + "marks", { recursive: true });
for (const [name, svg] of Object.entries(FILES)) writeFileSync(`${out_dir}marks/${name}.svg`, svg + "\n");

const data_url = (svg) => "data:image/svg+xml," + encodeURIComponent(svg.replace(/\s*\n\s*/g, " "));
const lines = Object.entries(INLINE)
  .sort(([a], [b]) => a.localeCompare(b))
  .map(([slug, svg]) => `  ${JSON.stringify(slug)}: ${JSON.stringify(data_url(svg))},`);
writeFileSync(
  out_dir + "service_marks.gen.ts",
  `// Written by art/service_marks.mjs from CC0 icon sets; do not edit by hand.\nexport const INLINE_MARKS: Record<string, string> = {\n${lines.join("\n")}\n};\n`,
);
console.log(`${Object.keys(FILES).length} files, ${Object.keys(INLINE).length} inline marks`);
