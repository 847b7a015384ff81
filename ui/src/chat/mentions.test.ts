import { describe, expect, it } from "vitest";
import { addressed_agents, append_mention, mention_at_caret, mention_rows, pick_mention, recipients } from "./mentions";

const ann = { id: "ann", name: "Ann" };
const anna = { id: "anna", name: "Anna" };
const bob = { id: "bob", name: "Bob Smith" };
const agents = [ann, anna, bob];

describe("addressed agents", () => {
  it.each([
    ["@Ann and @Anna", ["ann", "anna"]],
    ["@anna, then @ANN!", ["anna", "ann"]],
    ["@Annabel", []],
    ["mail me@Ann", []],
    ["(@Ann) again @Ann", ["ann"]],
    ["ask @Bob Smith… please", ["bob"]],
    ["@Ann'", ["ann"]],
    ["@", []],
  ])("%j addresses %j", (text, ids) => {
    expect(addressed_agents(text, agents)).toEqual(ids);
  });

  it("ignores agents without a name", () => {
    expect(addressed_agents("@ x", [{ id: "e", name: "" }])).toEqual([]);
  });
});

describe("the mention being typed", () => {
  it.each([
    ["hi @An", 6, { start: 3, query: "An" }],
    ["@", 1, { start: 0, query: "" }],
    ["(@Bob Sm", 8, { start: 1, query: "Bob Sm" }],
    ["a@b", 3, null],
    ["@Bob  Smith", 11, null],
    ["@Ann\nx", 6, null],
    ["@" + "x".repeat(41), 42, null],
    ["@" + "x".repeat(40), 41, { start: 0, query: "x".repeat(40) }],
    ["@Ann then", 4, { start: 0, query: "Ann" }],
  ])("%j at %i", (text, caret, expected) => {
    expect(mention_at_caret(text, caret)).toEqual(expected);
  });
});

describe("the mention list", () => {
  it("offers up to six agents containing the query, hides itself once the only match is complete", () => {
    expect(mention_rows("an", agents)?.map((a) => a.id)).toEqual(["ann", "anna"]);
    expect(mention_rows("anna", agents)).toBeNull();
    expect(mention_rows("ANN", agents)?.map((a) => a.id)).toEqual(["ann", "anna"]);
    expect(mention_rows("zz", agents)).toEqual([]);
    // Text written after a complete mention is not a query any more, while a name with a space is.
    expect(mention_rows("Anna please review", agents)).toBeNull();
    expect(mention_rows("Bob S", agents)?.map((a) => a.id)).toEqual(["bob"]);
    const many = Array.from({ length: 9 }, (_, i) => ({ id: String(i), name: "Agent " + i }));
    expect(mention_rows("", many)).toHaveLength(6);
  });

  it("a pick replaces the typed mention and puts the caret after a space", () => {
    const text = "ask @an about it";
    const mention = mention_at_caret(text, 7)!;
    expect(pick_mention(text, mention, 7, "Anna")).toEqual({ text: "ask @Anna  about it", caret: 10 });
  });

  it("the addressee picker appends a mention after the trimmed text", () => {
    expect(append_mention("hello  \n", "Ann")).toBe("hello @Ann ");
    expect(append_mention("   ", "Ann")).toBe("@Ann ");
  });
});

describe("recipients", () => {
  it("are the addressed agents that exist, else the current agent, else the first", () => {
    expect(recipients(["anna", "gone"], agents, "bob").map((a) => a.id)).toEqual(["anna"]);
    expect(recipients([], agents, "bob").map((a) => a.id)).toEqual(["bob"]);
    expect(recipients([], agents, null).map((a) => a.id)).toEqual(["ann"]);
    expect(recipients([], [], null)).toEqual([]);
  });
});
