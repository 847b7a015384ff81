// The skills gallery: search, category and sort over the public gallery, one skill's detail, and adding
// its entries as local skills (replacing a local skill of the same name only after a confirmation).
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { PageHeader } from "../../components/Panel";
import "./skills.css";
import { Spinner } from "../../components/Spinner";
import { useI18n } from "../../i18n/provider";
import { error_text } from "../../shell/error_text";
import { toast_error } from "../../shell/toasts";
import {
  create_gallery_loader,
  entry_description,
  local_name,
  short_count,
  source_label,
  type GalleryEntry,
  type GalleryFilter,
  type GalleryItem,
} from "./gallery_logic";

const SITE = "https://kestrova.com/skills";
const HOST = "kestrova.com";
const CATEGORIES = ["research", "writing", "image", "slides", "video", "webpage"];

// The gallery's picture of a skill, or its first letter on a plain tile where it has none.
function GalleryIcon({ item, size }: { item: GalleryItem; size: number }) {
  const [broken, setBroken] = useState(false);
  const style = `width: ${size}px; height: ${size}px; font-size: ${Math.round(size / 2)}px`;
  if (item.iconUrl && !broken) return <img class="gallery-icon" src={item.iconUrl} alt="" style={style} onError={() => setBroken(true)} />;
  return (
    <span class="gallery-icon gallery-icon-letter" aria-hidden="true" style={style}>
      {Array.from(item.name ?? "?")[0]?.toUpperCase()}
    </span>
  );
}

// Installs and stars as the gallery counts them.
function GalleryCounts({ item }: { item: GalleryItem }) {
  return (
    <span class="field-hint" data-testid="gallery-counts">
      ↓ {short_count(item.installCount ?? 0)}
      {item.source?.stars ? ` · ★ ${short_count(item.source.stars)}` : ""}
    </span>
  );
}

function GalleryDetail({
  item,
  localNames,
  added,
  setAdded,
  onBack,
  onAdded,
}: {
  item: GalleryItem;
  localNames: Set<string>;
  added: Set<string>;
  setAdded: (names: Set<string>) => void;
  onBack: () => void;
  onAdded: () => void;
}) {
  const { t, tCount } = useI18n();
  const [adding, setAdding] = useState<string | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const entries = (item.entries ?? []).filter((e) => local_name(e.name ?? ""));
  const notAdded = entries.filter((e) => !added.has(local_name(e.name ?? "")));

  const add = async (list: GalleryEntry[], key: string) => {
    const replaced = list.map((e) => local_name(e.name ?? "")).filter((n) => localNames.has(n) && !added.has(n));
    if (replaced.length && !window.confirm(t("skills.gallery.replaceConfirm", { names: replaced.join(", ") }))) return;
    setAdding(key);
    const saved: string[] = [];
    try {
      for (const entry of list) {
        const name = local_name(entry.name ?? "");
        await api.skillSave(name, entry_description(entry, name), entry.body ?? "");
        saved.push(name);
      }
    } catch (failure) {
      toast_error(failure);
    } finally {
      setAdded(new Set([...added, ...saved]));
      setAdding(null);
      onAdded();
    }
  };

  return (
    <div class="view-page" data-testid="gallery-detail">
      <button type="button" class="link-btn" onClick={onBack}>
        {t("skills.gallery.backToResults")}
      </button>
      <div class="gallery-detail-head">
        <GalleryIcon item={item} size={64} />
        <div>
          <h2 class="dialog-title">{item.name}</h2>
          <div class="font-mono">{source_label(item)}</div>
          <GalleryCounts item={item} />
        </div>
      </div>
      <p>{item.tagline}</p>
      {item.description && item.description !== item.tagline ? <p style="white-space: pre-line">{item.description}</p> : null}
      <p class="field-hint">{tCount("skills.gallery.entryCount", entries.length)}</p>
      {entries.length > 1 ? (
        <Button variant="primary" data-testid="gallery-add-all" disabled={adding !== null || notAdded.length === 0} onClick={() => void add(notAdded, "*")}>
          {notAdded.length === 0 ? t("skills.gallery.added") : t("skills.gallery.addAll", { count: notAdded.length })}
        </Button>
      ) : null}
      <button type="button" class="link-btn" onClick={() => void api.openUrl(`${SITE}/s/${item.slug ?? ""}`).catch(toast_error)}>
        {t("skills.gallery.openSite", { host: HOST })}
      </button>
      {entries.map((entry) => {
        const name = local_name(entry.name ?? "");
        const isAdded = added.has(name);
        return (
          <div class="connector-card" key={name} data-testid="gallery-entry">
            <div class="settings-row">
              <span class="font-mono">{name}</span>
              {adding === name ? <Spinner /> : null}
              <Button
                variant={isAdded || localNames.has(name) ? "outline" : "primary"}
                data-testid={`gallery-add-${name}`}
                disabled={isAdded || adding !== null}
                onClick={() => void add([entry], name)}
              >
                {isAdded ? t("skills.gallery.added") : localNames.has(name) ? t("skills.gallery.replace") : t("skills.gallery.add")}
              </Button>
            </div>
            <p class="field-hint">{entry.description}</p>
            {entry.hasScripts || (entry.files?.length ?? 0) > 0 ? <p class="field-hint">{t("skills.gallery.filesNotCopied")}</p> : null}
            <button type="button" class="link-btn" onClick={() => setPreview(preview === name ? null : name)}>
              {t("skills.gallery.preview")}
            </button>
            {preview === name ? <pre class="font-mono scroll-thin" tabIndex={0}>{entry.body}</pre> : null}
          </div>
        );
      })}
    </div>
  );
}

export function GalleryView({ localNames, onBack, onAdded }: { localNames: Set<string>; onBack: () => void; onAdded: () => void }) {
  const { t, tCount } = useI18n();
  const [filter, setFilter] = useState<GalleryFilter>({ q: "", category: null, sort: "popular" });
  const [items, setItems] = useState<GalleryItem[]>([]);
  const [cursor, setCursor] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [detail, setDetail] = useState<GalleryItem | null>(null);
  const [opening, setOpening] = useState<string | null>(null);
  // The skills added while the gallery is open, so that their marks stay when a result is opened again.
  const [added, setAdded] = useState<Set<string>>(new Set());
  const search = useRef<HTMLInputElement>(null);

  const loader = useMemo(
    () =>
      create_gallery_loader(
        (f, c) => api.gallerySkills({ q: f.q.trim() || null, category: f.category, sort: f.sort, cursor: c }),
        (result) => {
          setLoading(false);
          if ("error" in result) return setError(error_text(result.error));
          setError(null);
          setItems((old) => (result.append ? [...old, ...result.page.items] : result.page.items));
          setCursor(result.page.nextCursor);
        },
      ),
    [],
  );
  useEffect(() => () => loader.dispose(), [loader]);
  const change = (next: GalleryFilter, debounce: boolean) => {
    setFilter(next);
    setLoading(true);
    loader.filter_changed(next, debounce);
  };
  useEffect(() => {
    loader.filter_changed(filter, false);
    search.current?.focus();
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      const inField = document.activeElement instanceof HTMLInputElement;
      if (!detail && inField && filter.q) change({ ...filter, q: "" }, false);
      else if (detail) setDetail(null);
      else onBack();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const open = async (item: GalleryItem) => {
    setOpening(item.slug ?? "");
    try {
      setDetail((await api.gallerySkill(item.slug ?? "")) as GalleryItem);
    } catch (failure) {
      toast_error(failure);
    } finally {
      setOpening(null);
    }
  };

  if (detail) return <GalleryDetail item={detail} localNames={localNames} added={added} setAdded={setAdded} onBack={() => setDetail(null)} onAdded={onAdded} />;
  return (
    <div class="view-page skills-page" data-testid="gallery">
      <button type="button" class="link-btn skills-back" onClick={onBack}>
        {t("skills.gallery.backToSkills")}
      </button>
      <PageHeader title={t("skills.gallery.title")} intro={t("skills.gallery.intro", { host: HOST })} />
      <button type="button" class="link-btn skills-site" onClick={() => void api.openUrl(SITE).catch(toast_error)}>
        {t("skills.gallery.openSite", { host: HOST })}
      </button>
      <div class="gallery-filters">
        <input
          ref={search}
          class="input"
          data-testid="gallery-search"
          aria-label={t("skills.gallery.search")}
          placeholder={t("skills.gallery.search")}
          value={filter.q}
          onInput={(e) => change({ ...filter, q: (e.target as HTMLInputElement).value }, true)}
        />
        <div class="chip-row" role="group" aria-label={t("skills.gallery.category")} data-testid="gallery-categories">
          {[null, ...CATEGORIES].map((c) => (
            <Button key={c ?? "all"} variant={filter.category === c ? "primary" : "ghost"} onClick={() => change({ ...filter, category: c }, false)}>
              {c ? t(`skills.gallery.categories.${c}`) : t("skills.gallery.allCategories")}
            </Button>
          ))}
        </div>
        <div class="chip-row" role="group" aria-label={t("skills.gallery.sort")} data-testid="gallery-sort">
          {["popular", "latest"].map((s) => (
            <Button key={s} variant={filter.sort === s ? "primary" : "ghost"} onClick={() => change({ ...filter, sort: s }, false)}>
              {t(`skills.gallery.${s}`)}
            </Button>
          ))}
        </div>
      </div>
      {error ? (
        <div class="connector-card" style="color: var(--color-danger)" data-testid="gallery-error">
          {t("skills.gallery.loadFailed", { message: error })}{" "}
          <Button onClick={() => change(filter, false)}>{t("skills.gallery.retry")}</Button>
        </div>
      ) : null}
      {!error && !loading && items.length === 0 ? <p class="field-hint">{t("skills.gallery.noResults")}</p> : null}
      <div class="skills-list">
      {items.map((item) => (
        <button type="button" class="connector-card gallery-item" key={item.id ?? item.slug} data-testid="gallery-item" disabled={opening !== null} onClick={() => void open(item)}>
          <GalleryIcon item={item} size={36} />
          <span class="gallery-item-text">
            <strong>{item.name}</strong> <span class="field-hint">{source_label(item)}</span>
            <span class="field-hint gallery-tagline">{item.tagline}</span>
            <span class="field-hint">
              {tCount("skills.gallery.entryCount", item.entryCount ?? 0)} · <GalleryCounts item={item} />
            </span>
          </span>
          {opening === item.slug ? <Spinner /> : null}
        </button>
      ))}
      </div>
      {loading ? <Spinner /> : cursor ? <Button onClick={() => { setLoading(true); loader.more(filter, cursor); }}>{t("skills.gallery.more")}</Button> : null}
    </div>
  );
}
