// The small mark of a service slug: a line icon for a tool category, the application's emblem for the
// maker's service, the brand's own mark for an outside service; nothing for an unknown slug. The larger
// brand marks are files of their own, the smaller ones data URLs inside the script; one-colour marks
// are inverted in the dark theme.
import { Brain, Calendar, FileText, Film, Globe, MessageSquare, Monitor, Sparkles, Terminal } from "../../components/icons";
import { useI18n } from "../../i18n/provider";
import { MONO_BRANDS, service_name } from "./services";
import { INLINE_MARKS } from "./service_marks.gen";
import google from "./marks/google.svg";
import googleSheets from "./marks/google-sheets.svg";
import instagram from "./marks/instagram.svg";
import outlook from "./marks/microsoft-outlook.svg";
import teams from "./marks/microsoft-teams.svg";
import ollama from "./marks/ollama.mono.svg";
import salesforce from "./marks/salesforce.svg";

const CATEGORY_ICONS: Record<string, typeof Terminal> = {
  shell: Terminal,
  files: FileText,
  web: Globe,
  browser: Monitor,
  memory: Brain,
  skill: Sparkles,
  schedule: Calendar,
  message: MessageSquare,
  media: Film,
};

const FILE_MARKS: Record<string, string> = {
  google,
  "google-sheets": googleSheets,
  instagram,
  "microsoft-outlook": outlook,
  "microsoft-teams": teams,
  ollama,
  salesforce,
  kestrova: "/logo/agent-emblem.png",
};

// The picture of a brand or of the maker's service, or undefined for a category or an unknown slug.
export const service_mark = (slug: string): string | undefined => FILE_MARKS[slug] ?? INLINE_MARKS[slug];

export function ServiceIcon({ slug, size = 14 }: { slug: string; size?: number }) {
  const { t } = useI18n();
  const name = service_name(slug, t);
  if (!name) return null;
  const Icon = CATEGORY_ICONS[slug];
  if (Icon) return <Icon size={size} aria-label={name} role="img" class="service-icon" data-service={slug} />;
  const src = service_mark(slug);
  if (!src) return null;
  return (
    <img
      class={`service-mark ${MONO_BRANDS.has(slug) ? "service-mono" : ""}`}
      src={src}
      width={size}
      height={size}
      alt={name}
      title={name}
      draggable={false}
      data-service={slug}
    />
  );
}
