// The browser tests: headless Debian chromium driven by playwright-core against the built interface.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // A test that fails is run once more before it fails the suite: these tests drive a real browser beside
    // the rest of `make test` on a two-core machine. What passed only the second time is listed at the end.
    retry: 1,
    reporters: ["default", "./e2e/retried_reporter.ts"],
  },
});
