#!/usr/bin/env python3
"""Check that CTest runs every GoogleTest case of a build tree exactly once.

CTest runs the test programs suite by suite (or case by case), each test
selecting its cases with --gtest_filter.  This compares what CTest would run
(`ctest --show-only=json-v1`) with what each program lists itself
(`--gtest_list_tests`): a case that no registered test selects, or that two
select, fails the check, as does a test without labels or without the
environment every test program is given.

usage: check_test_registration.py BUILD_DIR
"""
import concurrent.futures
import fnmatch
import json
import os
import re
import subprocess
import sys

FILTER_FLAG = "--gtest_filter="
# Every test program's environment carries these (see romlift_gtest).
REQUIRED_ENV = ("ROMLIFT_SOURCE_DIR", "ROMLIFT_BINARY_DIR", "TEST_TMPDIR", "ROMLIFT_TEST_CASE_TIMEOUT")


def listed_cases(exe, env):
    """Every enabled case the program lists, as Suite.Case."""
    out = subprocess.run([exe, "--gtest_list_tests"], env=env, capture_output=True,
                         text=True, timeout=300, check=True).stdout
    cases, suite = [], None
    for line in out.splitlines():
        m = re.match(r"^([^ #][^ ]*)\.( .*)?$", line)
        if m:
            suite = m.group(1)
            continue
        m = re.match(r"^  ([^ ]+)", line)
        if m and suite is not None:
            case = m.group(1)
            if case.startswith("DISABLED_") or re.match(r"^(.*/)?DISABLED_", suite):
                continue
            cases.append(f"{suite}.{case}")
    return cases


def pattern_matches(pattern, name):
    # GoogleTest's wildcards are * and ?; nothing else is special.
    return fnmatch.fnmatchcase(name, pattern.replace("[", "[[]"))


def filter_matches(gtest_filter, name):
    positive, _, negative = gtest_filter.partition("-")
    positives = [p for p in positive.split(":") if p] or ["*"]
    negatives = [p for p in negative.split(":") if p]
    return (any(pattern_matches(p, name) for p in positives)
            and not any(pattern_matches(p, name) for p in negatives))


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = sys.argv[1]
    shown = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                           capture_output=True, text=True, check=True).stdout
    tests = json.loads(shown)["tests"]

    problems = []
    filters = {}  # program -> [(test name, filter)]
    envs = {}
    for test in tests:
        name, command = test["name"], test.get("command") or []
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        if name.endswith("_NOT_BUILT"):
            problems.append(f"{name}: the test program was not built")
            continue
        flags = [a for a in command[1:] if a.startswith(FILTER_FLAG)]
        if not flags:
            continue  # not a GoogleTest program (fuzzers, scripts)
        exe = command[0]
        filters.setdefault(exe, []).append((name, flags[0][len(FILTER_FLAG):]))
        if not props.get("LABELS"):
            problems.append(f"{name}: no labels")
        env = dict(e.split("=", 1) for e in props.get("ENVIRONMENT", []))
        missing = [v for v in REQUIRED_ENV if v not in env]
        if missing:
            problems.append(f"{name}: environment lacks {', '.join(missing)}")
        envs[exe] = env

    if not filters:
        problems.append("no GoogleTest programs registered")

    def check(exe):
        env = dict(os.environ)
        env.update(envs[exe])
        found = []
        cases = listed_cases(exe, env)
        for case in cases:
            by = [t for t, f in filters[exe] if filter_matches(f, case)]
            if len(by) != 1:
                found.append(f"{os.path.basename(exe)}: {case} runs in {len(by)} tests"
                             + (f" ({', '.join(by)})" if by else ""))
        for test, f in filters[exe]:
            if not any(filter_matches(f, c) for c in cases):
                found.append(f"{test}: selects no case of {os.path.basename(exe)}")
        return exe, len(cases), found

    jobs = int(os.environ.get("ROMLIFT_CHECK_JOBS", "2"))
    total = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for exe, n, found in pool.map(check, sorted(filters)):
            total += n
            problems.extend(found)

    names = [t["name"] for t in tests]
    twice = sorted({n for n in names if names.count(n) > 1})
    problems.extend(f"{n}: two tests have this name" for n in twice)

    for p in problems:
        print(p)
    print(f"{len(filters)} programs, {total} cases, {len(tests)} CTest tests: "
          + ("every case runs exactly once" if not problems else f"{len(problems)} problems"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
