#!/usr/bin/env python3
"""The closing lines of a test run, from ctest's JUnit report: for each failed test, the part of its output
that says why (a log's reader often sees only its end, and ctest prints a failure where it happened, among
hundreds of other lines); the browser tests that passed only when run again; then how many tests ran and
passed, how many were skipped (ctest counts those among the passed in its own percentage line) and how
many failed.
    ctest_tally.py REPORT.xml"""
import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

TAIL_LINES = 40
# The browser tests' runner gathers its failures under this heading, above its summary.
FAILURES_HEADING = re.compile(r"Failed Tests? \d+")
# Colour codes: ctest writes their escape byte, which XML cannot hold, as a placeholder of its own.
COLOUR = re.compile(r"(?:\x1b|\[NON-XML-CHAR-0x1B\])(?:\[[0-9;]*m)?")


def why(output):
    """The lines of a failed test's output that say why: from its runner's failure heading when it has
    one, else its end; at most a screenful either way."""
    lines = COLOUR.sub("", output or "").rstrip().splitlines()
    start = next((i for i, line in enumerate(lines) if FAILURES_HEADING.search(line)), None)
    if start is None:
        return lines[-TAIL_LINES:]
    return lines[start:start + 3 * TAIL_LINES]


try:
    cases = list(ET.parse(sys.argv[1]).getroot().iter("testcase"))
except (OSError, ET.ParseError) as e:
    print(f"no test report to count ({e})")
    sys.exit(0)
passed = skipped = failed = 0
for case in cases:
    status = case.get("status")
    if status == "run":
        passed += 1
    elif status in ("notrun", "disabled"):
        skipped += 1
    else:
        failed += 1
        print(f"== {case.get('name')} failed ({status}); from its output:")
        for line in why(case.findtext("system-out")):
            print(f"   {line}")
# Written by the browser tests' reporter (ui/e2e/retried_reporter.ts) into the artifacts folder beside the report.
retried_file = Path(sys.argv[1]).parent / "test-artifacts" / "retried-browser-tests.txt"
retried = [line for line in retried_file.read_text().splitlines() if line.strip()] if retried_file.is_file() else []
if retried:
    print("== browser tests that passed only when run again:")
    for line in retried:
        print(f"   {line}")
print(f"{passed} tests ran and passed, {skipped} skipped, {failed} failed, of {passed + skipped + failed}")
