#!/usr/bin/env python3
"""The include check against small trees written for each case, with the
repository's own floors: the check must fail on each wrong include and only
on those."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "check",
                     "include_floors.py")

# A tree that keeps to the floors: every kind of include that is allowed.
CLEAN = {
    "src/common/error.h": [],
    "src/logger/logger.h": ["common/error.h"],
    "src/telemetry/record.h": ["logger/logger.h", "record_type.h"],
    "src/telemetry/record_type.h": [],
    "src/datastore/base/producer_base.h": ["telemetry/record.h"],
    "src/datastore/redis/producer.h": ["datastore/base/producer_base.h", "datastore/redis/client.h"],
    "src/datastore/redis/client.h": [],
    "src/datastore/mqtt/producer.h": ["datastore/base/producer_base.h"],
    "src/server/http/listener.h": ["logger/logger.h"],
    "src/app/backends.cc": ["datastore/redis/producer.h", "datastore/mqtt/producer.h", "server/http/listener.h"],
    "src/main.cc": ["app/backends.h"],
    "src/app/backends.h": [],
    "tools/device/client.h": ["telemetry/record.h", "device/messages.h"],
    "tools/device/messages.h": [],
}


def write_tree(top, tree):
    for path, incs in tree.items():
        full = os.path.join(top, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write("#pragma once\n#include <vector>\n")
            for inc in incs:
                f.write(f'#include "{inc}"\n')


def run_check(tree):
    with tempfile.TemporaryDirectory() as top:
        write_tree(top, tree)
        done = subprocess.run([sys.executable, CHECK, top], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout


class IncludeFloorsTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run_check(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("includes keep to", out)

    def test_each_wrong_include_fails_and_is_named(self):
        cases = [
            ("back-end base includes the HTTP server side",
             {"src/datastore/base/producer_base.cc": ["server/http/listener.h"]},
             ["upward include: src/datastore/base/producer_base.cc"]),
            ("configuration names a back-end",
             {"src/config/config.h": ["datastore/mqtt/producer.h"]},
             ["upward include: src/config/config.h"]),
            ("one back-end includes another",
             {"src/datastore/redis/producer.cc": ["datastore/mqtt/producer.h"]},
             ["sideways include: src/datastore/redis/producer.cc"]),
            ("the server includes a tool",
             {"src/app/load.cc": ["device/client.h"]},
             ["upward include: src/app/load.cc includes tools/device/client.h"]),
            ("a directory on no floor",
             {"src/gadgets/gadget.h": ["common/error.h"]},
             ["no floor for src/gadgets"]),
            ("a leaf includes upward, making a cycle",
             {"src/common/error.h": ["logger/logger.h"]},
             ["upward include: src/common/error.h", "include cycle between packages: common, logger"]),
        ]
        for what, extra, expected in cases:
            with self.subTest(what):
                code, out = run_check({**CLEAN, **extra})
                self.assertEqual(code, 1, out)
                for line in expected:
                    self.assertIn(line, out)
                # The allowed includes of the tree around it are not reported.
                findings = [l for l in out.splitlines() if not l.startswith("  ")]
                for line in findings:
                    self.assertTrue(any(e in line for e in expected), out)


if __name__ == "__main__":
    unittest.main()
