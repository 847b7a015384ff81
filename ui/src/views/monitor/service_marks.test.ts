import { describe, expect, it } from "vitest";
import { BRAND_NAMES } from "./services";
import { INLINE_MARKS } from "./service_marks.gen";

describe("service marks", () => {
  it("every outside service but the seven drawn from files has its mark inside the script", () => {
    const files = ["google", "google-sheets", "instagram", "microsoft-outlook", "microsoft-teams", "ollama", "salesforce"];
    const inline = Object.keys(BRAND_NAMES).filter((slug) => !files.includes(slug));
    expect(Object.keys(INLINE_MARKS).sort()).toEqual(inline.sort());
    for (const slug of inline) expect(INLINE_MARKS[slug], slug).toMatch(/^data:image\/svg\+xml,%3Csvg/);
  });
});
