// Names of the service slugs a task carries: the tool categories, the maker's service, the outside
// services recognised in tool calls, and the model makers that stand for an agent's engine.

export const CATEGORY_SLUGS = ["shell", "files", "web", "browser", "memory", "skill", "schedule", "message", "media"] as const;

export const BRAND_NAMES: Record<string, string> = {
  gmail: "Gmail", google: "Google", "google-calendar": "Google Calendar", "google-drive": "Google Drive",
  "google-docs": "Google Docs", "google-sheets": "Google Sheets", "microsoft-outlook": "Outlook",
  "microsoft-teams": "Microsoft Teams", github: "GitHub", gitlab: "GitLab", vercel: "Vercel", cloudflare: "Cloudflare",
  aws: "AWS", docker: "Docker", postgresql: "PostgreSQL", supabase: "Supabase", sentry: "Sentry", npm: "npm",
  notion: "Notion", confluence: "Confluence", airtable: "Airtable", dropbox: "Dropbox", slack: "Slack",
  discord: "Discord", telegram: "Telegram", whatsapp: "WhatsApp", zoom: "Zoom", linear: "Linear", jira: "Jira",
  trello: "Trello", asana: "Asana", figma: "Figma", hubspot: "HubSpot", salesforce: "Salesforce", stripe: "Stripe",
  shopify: "Shopify", x: "X", linkedin: "LinkedIn", youtube: "YouTube", instagram: "Instagram",
  anthropic: "Anthropic", claude: "Claude", openai: "OpenAI", gemini: "Gemini", ollama: "Ollama",
};

// Single-colour marks, inverted in the dark theme.
export const MONO_BRANDS = new Set(["anthropic", "aws", "confluence", "github", "ollama", "openai", "sentry", "vercel", "x"]);

const ENGINE_BRAND: Record<string, string> = {
  "claude-code": "claude",
  anthropic: "anthropic",
  codex: "openai",
  openai: "openai",
  gemini: "gemini",
  ollama: "ollama",
};

export const engine_brand = (engine: string | undefined): string | null => (engine ? ENGINE_BRAND[engine] ?? null : null);

// The shown name of a slug: the brand name, else the category's translated name; null for an unknown slug.
export function service_name(slug: string, t: (key: string) => string): string | null {
  if (slug in BRAND_NAMES) return BRAND_NAMES[slug];
  if ((CATEGORY_SLUGS as readonly string[]).includes(slug) || slug === "kestrova") return t(`monitor.service.${slug}`);
  return null;
}
