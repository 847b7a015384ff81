/// <reference types="vitest/config" />
// Build of the interface into dist/: index.html at the root, everything else under assets/ with content
// hashes. The English catalogue is part of the main script; each other locale, and each screen that is not
// on the first view (src/shell/screens.ts), is a chunk of its own, with its styles.
import { defineConfig, type Plugin } from "vite";
import { orb_pictures_first_start } from "./src/components/orb_paint";
import { catalogue_as_json } from "./src/i18n/catalogue_json";

// The faces the first view sets its text in, asked for by the page itself before its styles are read, so
// that the first layout already has them instead of laying the text out again when they arrive.
const FIRST_VIEW_FACES = [/^inter-latin-wght-normal-.*\.woff2$/, /^noto-serif-kr-latin-500-normal-.*\.woff2$/];

function preload_first_view_faces(): Plugin {
  return {
    name: "preload-first-view-faces",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const files = Object.keys(ctx.bundle ?? {}).filter((name) =>
          FIRST_VIEW_FACES.some((face) => face.test(name.split("/").pop() ?? "")),
        );
        return files.map((file) => ({
          tag: "link",
          attrs: { rel: "preload", as: "font", type: "font/woff2", crossorigin: "", href: `/${file}` },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

// The catalogues (English in the main script, each other locale a chunk) as JSON read at run time.
const CATALOGUE = /\/src\/i18n\/(en|locales\/[a-z]+)\.ts$/;

function catalogues_as_json(): Plugin {
  return {
    name: "catalogues-as-json",
    apply: "build",
    async transform(code, id) {
      if (!CATALOGUE.test(id)) return null;
      const json = await catalogue_as_json(code);
      if (json === null) this.error(`${id} is not plain catalogue data`);
      return { code: json, map: null };
    },
  };
}

export default defineConfig({
  // The orbs of a first start's form, painted here once instead of in every first view (orb_paint.ts).
  define: { __ORB_PREPAINTED__: JSON.stringify(orb_pictures_first_start()) },
  plugins: [preload_first_view_faces(), catalogues_as_json()],
  // Text outside ASCII (the locales' own names, an ellipsis) is written as escapes: one such character makes
  // the script engine keep and scan the whole main script as two-byte text, which costs the first view
  // about 2 ms of parsing and the web process twice the script's size in memory.
  esbuild: { jsx: "automatic", jsxImportSource: "preact", charset: "ascii" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Fonts and pictures stay files of their own: the page's policy allows data: for them, but separate
    // files keep the main script small and are compressed once by the host's build.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: { host: "127.0.0.1", port: 3023, strictPort: true },
  preview: { host: "127.0.0.1" },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
