#!/usr/bin/env python3
"""How quickly the real window changes its language, beside a redraw that changes no language.

    window_languages.py PROGRAM UI_DIST

Run under tests/window/with-display.sh (a fresh data folder). Starts the program in its --automation
mode, opens Settings and times, inside the page, from choosing a language in its drop-down until the last
change of the page has been drawn (the language's chunk loaded, every text replaced, style and layout
done, the next frame reached): English to Japanese and English to Hindi in a freshly loaded page (the
chunk is fetched), and back to English. In the same page it times switching the theme between light and
dark the same way. Prints the medians over several page loads, their ratios to the theme switch, and the
Brotli-compressed size of each chunk (as the program embeds it) beside English's share of the main
script. Asserts nothing about time.
"""
import statistics
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree free of compiled files
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "window"))
from window_driver import booted, check, click, exit_code, wait_for, window_session  # noqa: E402

PROGRAM = sys.argv[1]
UI_DIST = Path(sys.argv[2])
UI_ROOT = Path(__file__).resolve().parent.parent / "ui"
ROUNDS = 7

# Picks `value` in the drop-down `setting` as a user would, then waits frame by frame until the page has
# stopped changing: the time is that of the first frame after the last change, once `ready` holds and two
# frames in a row saw no change. Each frame reads the layout, so that style and layout are part of it.
SWITCH_SCRIPT = """
const [setting, value, lang, dark] = [arguments[0], arguments[1], arguments[2], arguments[3]];
const root = document.documentElement;
const ready = () => (lang === null || root.lang === lang) && (dark === null || root.classList.contains('dark') === dark);
const select = document.querySelector(`[data-setting="${setting}"]`);
const frame = () => new Promise(r => requestAnimationFrame(() => r(performance.now())));
let changed = false;
const observer = new MutationObserver(() => { changed = true; });
observer.observe(document.documentElement, {childList: true, subtree: true, characterData: true, attributes: true});
(async () => {
  await frame();
  const t0 = performance.now();
  select.value = value;
  select.dispatchEvent(new Event('change', {bubbles: true}));
  let end = -1, quiet = 0;
  for (let i = 0; i < 1200 && quiet < 2; i++) {
    await frame();
    void document.body.offsetHeight;
    if (changed || !ready()) { changed = false; quiet = 0; end = performance.now() - t0; }
    else quiet++;
  }
  observer.disconnect();
  done(quiet >= 2 ? end : -1);
})();
"""


def switch(driver, setting, value, lang=None, dark=None):
    """Milliseconds until the switch has settled: the page language is `lang`, dark is `dark` (None: either)."""
    return driver.run_async(SWITCH_SCRIPT, setting, value, lang, dark, seconds=60)


def open_settings(driver):
    booted(driver)
    click(driver, "[data-view=settings]")
    wait_for("the settings screen", lambda: driver.count("[data-setting=language]") == 1)


def brotli_size(data):
    out = subprocess.run(["brotli", "--quality=11", "--stdout"], input=data, capture_output=True, check=True)
    return len(out.stdout)


def sizes():
    """Compressed bytes of each timed chunk, of the main script and of the English catalogue alone."""
    assets = UI_DIST / "assets"
    chunk = {code: brotli_size(next(assets.glob(f"{code}-*.js")).read_bytes()) for code in ("jp", "hi")}
    main = brotli_size(max(assets.glob("index-*.js"), key=lambda p: p.stat().st_size).read_bytes())
    english = subprocess.run([str(UI_ROOT / "node_modules" / ".bin" / "esbuild"), "src/i18n/en.ts", "--bundle", "--minify",
                              "--format=esm"], cwd=UI_ROOT, capture_output=True, check=True).stdout
    return chunk, main, brotli_size(english)


def main():
    times = {"jp": [], "hi": [], "en": [], "theme": []}
    with window_session(PROGRAM) as driver:
        for r in range(ROUNDS):
            if r:
                driver.call("POST", "/refresh", {})
            open_settings(driver)
            # The theme first, to dark and back to light twice (each round starts light), then each
            # language fresh from English and back.
            for dark in (True, False, True, False):
                times["theme"].append(switch(driver, "theme", "dark" if dark else "light", dark=dark))
            for code, lang in (("jp", "ja"), ("hi", "hi")):
                times[code].append(switch(driver, "language", code, lang=lang))
                times["en"].append(switch(driver, "language", "en", lang="en"))
    check(all(t >= 0 for ts in times.values() for t in ts), "every switch settled")
    med = {k: statistics.median(v) for k, v in times.items()}
    theme = med["theme"] or 1e-9
    chunk, main_size, english = sizes()
    print(f"theme switch (no language change): median {med['theme']:.1f} ms over {len(times['theme'])}")
    for code, name in (("jp", "Japanese"), ("hi", "Hindi")):
        print(f"English to {name}, chunk fetched: median {med[code]:.1f} ms, slowest {max(times[code]):.1f} ms "
              f"over {ROUNDS} page loads (goal: under 200 ms); {med[code] / theme:.2f}x the theme switch "
              f"(goal: at most 3x); chunk {chunk[code]} bytes compressed")
    print(f"back to English (in the main script): median {med['en']:.1f} ms, {med['en'] / theme:.2f}x the theme switch")
    print(f"English catalogue: {english} of the main script's {main_size} bytes compressed "
          f"({100 * english / main_size:.1f} %)")
    return exit_code()


if __name__ == "__main__":
    sys.exit(main())
