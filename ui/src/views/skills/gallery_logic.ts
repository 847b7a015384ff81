// The gallery's rules that need no screen: local names, descriptions, counts, the source label, the
// front matter, and the loader that debounces the search and drops answers of older requests.

export interface GalleryEntry {
  name?: string;
  description?: string;
  body?: string;
  hasScripts?: boolean;
  files?: unknown[];
}

export interface GalleryItem {
  id?: string;
  slug?: string;
  name?: string;
  tagline?: string;
  iconUrl?: string | null;
  entryCount?: number;
  installCount?: number;
  source?: { owner?: string; repo?: string; stars?: number } | null;
  author?: { name?: string; handle?: string } | null;
  description?: string;
  entries?: GalleryEntry[];
}

export interface GalleryPage {
  items: GalleryItem[];
  nextCursor: string | null;
}

// The local skill name of a gallery entry: lower case, runs of other characters as one "-", at most 64.
export function local_name(name: string): string {
  const dashed = name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
  return dashed.slice(0, 64).replace(/-+$/g, "");
}

// The description saved with a gallery entry: white space runs made one space, trimmed, at most 1,024.
export function entry_description(entry: GalleryEntry, name: string): string {
  const text = Array.from((entry.description ?? "").replace(/\s+/g, " ").trim()).slice(0, 1024).join("");
  return text || name;
}

// 999 → "999", 1500 → "1.5k", 12000 → "12k".
export function short_count(n: number): string {
  if (n < 1000) return String(n);
  if (n < 10000) return `${(Math.round(n / 100) / 10).toString()}k`;
  return `${Math.round(n / 1000)}k`;
}

export function source_label(item: GalleryItem): string {
  const { source, author } = item;
  if (source?.owner && source.repo) return `${source.owner}/${source.repo}`;
  if (source?.owner) return source.owner;
  return author?.name || author?.handle || "";
}

// The SKILL.md text without its front matter block and the white space after it.
export function strip_front_matter(text: string): string {
  const match = /^---\r?\n[\s\S]*?\r?\n---(\r?\n|$)/.exec(text);
  return match ? text.slice(match[0].length).replace(/^\s+/, "") : text;
}

export function page_of(answer: unknown): GalleryPage {
  const a = (answer ?? {}) as { items?: unknown; nextCursor?: unknown };
  return {
    items: Array.isArray(a.items) ? (a.items as GalleryItem[]) : [],
    nextCursor: typeof a.nextCursor === "string" && a.nextCursor ? a.nextCursor : null,
  };
}

export interface GalleryFilter {
  q: string;
  category: string | null;
  sort: string;
}

// Asks for pages in order and hands on only the answer of the newest request; a search text waits 300
// ms after the last change, a category or sort change asks at once.
export function create_gallery_loader(
  fetch_page: (filter: GalleryFilter, cursor: string | null) => Promise<unknown>,
  on_result: (result: { page: GalleryPage; append: boolean } | { error: unknown }) => void,
  timers: { set: (f: () => void, ms: number) => unknown; clear: (id: unknown) => void } = {
    set: (f, ms) => setTimeout(f, ms),
    clear: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
  },
) {
  let latest = 0;
  let pending: unknown = null;
  const request = (filter: GalleryFilter, cursor: string | null) => {
    const mine = ++latest;
    fetch_page(filter, cursor).then(
      (answer) => mine === latest && on_result({ page: page_of(answer), append: cursor !== null }),
      (error) => mine === latest && on_result({ error }),
    );
  };
  return {
    filter_changed(filter: GalleryFilter, debounce: boolean) {
      if (pending !== null) timers.clear(pending);
      pending = null;
      if (debounce && filter.q.trim()) {
        latest++; // an answer still on its way is now stale
        pending = timers.set(() => {
          pending = null;
          request(filter, null);
        }, 300);
      } else {
        request(filter, null);
      }
    },
    more(filter: GalleryFilter, cursor: string) {
      request(filter, cursor);
    },
    dispose() {
      if (pending !== null) timers.clear(pending);
      latest++;
    },
  };
}
