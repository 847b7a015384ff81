// The interface benchmarks: headless Debian chromium against the built interface, printing timings.
// Run by hand (npm run bench); not part of the tests.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["bench/**/*.bench.ts"],
    environment: "node",
    testTimeout: 300_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
