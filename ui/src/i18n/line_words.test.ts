// Japanese loan words stay whole on their lines: the Japanese catalogue, as loaded, joins the letters of
// every katakana word, and nothing else changes.
import { describe, expect, it } from "vitest";
import { catalogue_keys, catalogue_text } from "./catalogue";
import { joiners_removed, katakana_joined, load_catalogue, WORD_JOINER } from "./locales";

const J = WORD_JOINER;

describe("katakana words", () => {
  it("are joined letter to letter, the long-vowel mark and small kana included; the middle dot still breaks", () => {
    const cases: [string, string][] = [
      ["ログイン", `ロ${J}グ${J}イ${J}ン`],
      ["サインインしてください", `サ${J}イ${J}ン${J}イ${J}ンしてください`],
      ["エージェントを作成", `エ${J}ー${J}ジ${J}ェ${J}ン${J}トを作成`],
      ["プライバシー・ポリシー", `プ${J}ラ${J}イ${J}バ${J}シ${J}ー・ポ${J}リ${J}シ${J}ー`],
      ["設定 Settings ア", "設定 Settings ア"],
    ];
    for (const [text, joined] of cases) {
      expect(katakana_joined(text), text).toBe(joined);
      expect(joiners_removed(katakana_joined(text))).toBe(text);
    }
  });

  it("in the loaded Japanese catalogue, no two katakana letters stand apart", async () => {
    const jp = await load_catalogue("jp");
    const apart = catalogue_keys(jp).filter((key) => /[\u30a1-\u30fa\u30fc-\u30ff][\u30a1-\u30fa\u30fc-\u30ff]/u.test(catalogue_text(jp, key)!));
    expect(apart).toEqual([]);
    expect(catalogue_text(jp, "agents.defaultName")).toContain(J);
    // Other languages are not touched.
    const ko = await load_catalogue("ko");
    expect(catalogue_keys(ko).filter((key) => catalogue_text(ko, key)!.includes(J))).toEqual([]);
  });
});
