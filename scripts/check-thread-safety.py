#!/usr/bin/env python3
"""Checks the lock annotations of the engine, its toolkit, the collector's
store and the fendra tool (which takes a log file's mapping lock) with
clang's thread-safety analysis.

Runs `clang++ -fsyntax-only -Wthread-safety -Werror=thread-safety` over every
product source of those modules (tests are left out: the analysis is about
the locks the product takes), with the include paths and definitions the
build uses (from compile_commands.json). A syntax-only pass generates no
code; the standard, fmt and generated schema headers are parsed once into a
precompiled header that every file reuses. Together it costs well under a
minute on two cores, far less than a second build.

    check-thread-safety.py BUILD_DIR SOURCE_DIR [CLANG]
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

CHECKED = ("fendra/", "server/pkg/db/", "tools/fendra/")
# Test support is not product code either.
UNCHECKED = ("fendra/testing/",)
WARNINGS = ["-Wno-everything", "-Wthread-safety", "-Wthread-safety-beta",
            "-Werror=thread-safety", "-Werror=thread-safety-beta"]
# Parsed once for every file. Headers of our own are left out, so that each
# file's own view of them is what gets checked.
PRECOMPILED = """
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>
#include <fmt/format.h>
#include "fendra/pb/fendrapb.pb.h"
#include "fendra/fb/table_index_generated.h"
"""


def flags_of(command):
    """The -I, -isystem, -D and -std flags of a compile command."""
    args = shlex.split(command)
    out = []
    i = 1
    while i < len(args):
        a = args[i]
        if a in ("-isystem", "-I", "-D") and i + 1 < len(args):
            out += [a, args[i + 1]]
            i += 2
            continue
        if a.startswith(("-I", "-D")):
            out.append(a)
        elif a.startswith("-std="):
            out.append("-std=c++2b")  # clang 14 knows C++23 by its draft name
        i += 1
    return out


def main():
    build, source = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    clang = sys.argv[3] if len(sys.argv) > 3 else "clang++-14"
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    files, flags = [], []
    for e in entries:
        path = os.path.realpath(e["file"])
        rel = os.path.relpath(path, source)
        if (not rel.startswith(CHECKED) or rel.startswith(UNCHECKED) or rel.endswith("_test.cc")
                or path in files):
            continue
        files.append(path)
        pairs = flags_of(e["command"])
        j = 0
        while j < len(pairs):
            one = pairs[j:j + 2] if pairs[j] in ("-isystem", "-I", "-D") else pairs[j:j + 1]
            if not any(flags[k:k + len(one)] == one for k in range(len(flags))):
                flags += one
            j += len(one)

    pch_src = os.path.join(build, "thread_safety_pch.h")
    pch = pch_src + ".pch"
    with open(pch_src, "w") as f:
        f.write(PRECOMPILED)
    p = subprocess.run([clang] + flags + ["-x", "c++-header", pch_src, "-o", pch],
                       capture_output=True, text=True)
    if p.returncode != 0:
        sys.stderr.write(p.stderr)
        return 1

    def run(path):
        args = [clang] + flags + ["-include-pch", pch, "-fsyntax-only"] + WARNINGS + [path]
        r = subprocess.run(args, cwd=build, capture_output=True, text=True)
        return os.path.relpath(path, source), r.returncode, r.stderr

    failed = 0
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for rel, code, err in pool.map(run, sorted(files)):
            if code != 0:
                failed += 1
                sys.stderr.write(f"--- {rel}\n{err}")
    print(f"thread-safety analysis: {len(files)} files, {failed} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
