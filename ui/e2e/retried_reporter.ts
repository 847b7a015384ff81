// Says, after the browser tests' own summary, which tests passed only when run a second time, with what
// their first run failed on: a retry keeps one slow moment of a busy machine from failing the suite, and
// this keeps a test that fails now and then from passing unseen. Under `make test` the list also goes to
// the artifacts folder, where the run's closing lines read it (ctest keeps little of a passing test's output).
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import type { Reporter, TestCase } from "vitest/node";

const ARTIFACTS = process.env.CORVANE_ARTIFACTS;
const LIST_FILE = "retried-browser-tests.txt";

export default class RetriedReporter implements Reporter {
  private retried: string[] = [];

  onTestCaseResult(test: TestCase) {
    const diagnostic = test.diagnostic();
    if (!diagnostic || diagnostic.retryCount === 0 || test.result().state !== "passed") return;
    const first = test.result().errors?.[0]?.message?.split("\n")[0] ?? "no error recorded";
    this.retried.push(`${test.module.moduleId.replace(/^.*\/e2e\//, "e2e/")} > ${test.fullName}: ${first}`);
  }

  onTestRunEnd() {
    if (ARTIFACTS) {
      const file = `${ARTIFACTS.replace(/\/?$/, "/")}${LIST_FILE}`;
      if (this.retried.length === 0) rmSync(file, { force: true });
      else {
        mkdirSync(ARTIFACTS, { recursive: true });
        writeFileSync(file, this.retried.join("\n") + "\n");
      }
    }
    if (this.retried.length === 0) return;
    console.log(`\nPassed only when run again (${this.retried.length}):`);
    for (const line of this.retried) console.log(`  ${line}`);
  }
}
