// The small mark of a service slug: a line icon for a tool category, the application's emblem for the
// maker's service, a lettered brand mark for an outside service; nothing for an unknown slug.
import { Bot, Brain, Calendar, FileText, Film, Globe, MessageSquare, Monitor, Sparkles, Terminal } from "lucide-preact";
import { useI18n } from "../../i18n/provider";
import { BRAND_NAMES, MONO_BRANDS, service_name } from "./services";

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
  kestrova: Bot,
};

export function ServiceIcon({ slug, size = 14 }: { slug: string; size?: number }) {
  const { t } = useI18n();
  const name = service_name(slug, t);
  if (!name) return null;
  const Icon = CATEGORY_ICONS[slug];
  if (Icon) return <Icon size={size} aria-label={name} role="img" class="service-icon" data-service={slug} />;
  const letters = BRAND_NAMES[slug].replace(/[^A-Za-z]/g, "").slice(0, 2);
  return (
    <span
      class={`service-brand ${MONO_BRANDS.has(slug) ? "service-mono" : ""}`}
      style={{ width: `${size + 2}px`, height: `${size + 2}px`, fontSize: `${Math.round(size * 0.55)}px` }}
      role="img"
      aria-label={name}
      title={name}
      data-service={slug}
    >
      {letters}
    </span>
  );
}
