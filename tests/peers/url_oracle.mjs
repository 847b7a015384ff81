// Parses addresses with Node's own URL (the WHATWG URL Standard, as browsers do) for the differential test
// of our parser: node url_oracle.mjs FILE, where FILE holds one JSON line {"input", "base"} per address
// ("base" may be null). Prints one JSON line per address: {"ok": false} or {"ok": true, "protocol",
// "href", "host", "port"}.
import { readFileSync } from "node:fs";

const lines = readFileSync(process.argv[2], "utf8").split("\n").filter((line) => line.length > 0);
const out = [];
for (const line of lines) {
  const { input, base } = JSON.parse(line);
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    out.push(JSON.stringify({ ok: true, protocol: url.protocol, href: url.href, host: url.host, port: url.port }));
  } catch {
    out.push(JSON.stringify({ ok: false }));
  }
}
process.stdout.write(out.join("\n") + "\n");
