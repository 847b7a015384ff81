#!/usr/bin/env python3
"""The closing line of a test run, from ctest's JUnit report: how many tests ran and passed, how many were
skipped (ctest counts those among the passed in its own percentage line) and how many failed.
    ctest_tally.py REPORT.xml"""
import sys
import xml.etree.ElementTree as ET

try:
    cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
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
print(f"{passed} tests ran and passed, {skipped} skipped, {failed} failed, of {passed + skipped + failed}")
