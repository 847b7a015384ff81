// The screens that later work fills in: each shows its frame, title and introduction, and nothing that
// would pretend to work.
import { PageHeader } from "../components/Panel";
import { useI18n } from "../i18n/provider";
import type { ViewId } from "../store/app_store";
import "./frames.css";

// `empty`: the one line under the introduction that says what the screen will hold.
export const FRAME_TEXTS: Partial<Record<ViewId, { title: string; intro: string; empty: string }>> = {
  memory: { title: "memory.title", intro: "memory.intro", empty: "frame.memory" },
  skills: { title: "skills.title", intro: "skills.intro", empty: "frame.skills" },
};

export function ScreenFrame({ view }: { view: ViewId }) {
  const { t } = useI18n();
  const texts = FRAME_TEXTS[view];
  if (!texts) return null;
  return (
    <div class="view-scroll scroll-thin" data-screen={view}>
      <div class="view-page">
        <PageHeader title={t(texts.title)} intro={t(texts.intro)} />
        <p class="frame-empty">{t(texts.empty)}</p>
      </div>
    </div>
  );
}
