// The screens that later work fills in: each shows its frame, title and introduction, and nothing that
// would pretend to work.
import { PageHeader } from "../components/Panel";
import { useI18n } from "../i18n/provider";
import type { ViewId } from "../store/app_store";

export const FRAME_TEXTS: Partial<Record<ViewId, { title: string; intro: string }>> = {
  bots: { title: "bots.title", intro: "bots.intro" },
  cloud: { title: "cloud.title", intro: "cloud.intro" },
};

export function ScreenFrame({ view }: { view: ViewId }) {
  const { t } = useI18n();
  const texts = FRAME_TEXTS[view];
  if (!texts) return null;
  return (
    <div class="view-scroll scroll-thin" data-screen={view}>
      <div class="view-page">
        <PageHeader title={t(texts.title)} intro={t(texts.intro)} />
      </div>
    </div>
  );
}
