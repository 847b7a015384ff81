import { describe, expect, it } from "vitest";
import { is_web_address } from "./web_address";

describe("a typed server address", () => {
  it.each([
    ["https://api.openai.com/v1", true],
    ["http://127.0.0.1:11434/v1", true],
    ["  http://localhost:1234/v1/  ", true],
    ["http://[::1]:8080/v1", true],
    // Text typed after the pre-filled address: two addresses run together.
    ["https://api.openai.com/v1http://127.0.0.1:8080/v1", false],
    ["https://api.openai.com/v1 http://127.0.0.1:8080/v1", false],
    ["http://127.0.0.1:8080/v1?next=https://x", false],
    ["127.0.0.1:8080/v1", false],
    ["ftp://files.example/v1", false],
    ["file:///etc/passwd", false],
    ["https://", false],
    ["", false],
    ["http://exa mple.com", false],
  ])("%j → %s", (text, ok) => {
    expect(is_web_address(text)).toBe(ok);
  });
});
