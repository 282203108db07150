#!/usr/bin/python3
"""scripts/check_layers.py on small trees of its own: what passes, and each
kind of include it must refuse, named by file, line and include."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers.py")

# A tree that keeps the order: includes from below, from the own folder, from
# the own folder's sub-folders, and of headers that are not ours.
CLEAN = {
    "platform/file_io.h": "",
    "platform/ui/window.cpp": '#include "platform/file_io.h"\n',
    "foundation/logger.h": '#include "platform/file_io.h"\n',
    "foundation/logger.cpp": '#include "foundation/logger.h"\n#include <fmt/format.h>\n',
    "report/utils/log/request.cpp": '#include "report/store.h"\n#include "foundation/logger.h"\n',
    "report/store.h": "",
    "tool/feedback/crash_filter.cpp": '#include "tool/launch.h"\n#include "global_config/g_config.h"\n',
    "impl/install.cpp": '#include "tool/launch.h"\n#include "skin_resource.h"\n',
    "main.cpp": '#include "wrapper/install_window.h"\n#include "platform/file_io.h"\n',
}


def run(files, *options):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        result = subprocess.run([sys.executable, SCRIPT, *options, root], capture_output=True, text=True, timeout=60)
        return result.returncode, result.stdout.replace(root + "/", "")


class CheckLayersTest(unittest.TestCase):
    def test_a_tree_that_keeps_the_order_passes(self):
        code, out = run(CLEAN)
        self.assertEqual((code, out), (0, ""))

    def test_each_fault_fails_and_names_file_line_and_include(self):
        cases = [
            ("an include from the folder above",
             {"platform/ui/loop.cpp": '#include "platform/file_io.h"\n#include "foundation/logger.h"\n'},
             'platform/ui/loop.cpp:2: includes "foundation/logger.h" from foundation, above platform/ui'),
            ("an include from far above, in a header",
             {"network/fetcher.h": '#include "tool/local_tables.h"\n'},
             'network/fetcher.h:1: includes "tool/local_tables.h" from tool, above network'),
            ("a sub-folder takes its parent's rank",
             {"tool/feedback/crash_filter.cpp": '#include "impl/install.h"\n'},
             'tool/feedback/crash_filter.cpp:1: includes "impl/install.h" from impl, above tool'),
            ("a file in a folder the order does not name",
             {"extras/thing.cpp": '#include "platform/file_io.h"\n'},
             "extras/thing.cpp:1: the file's folder is not in the layer order"),
            ("an include from a folder the order does not name",
             {"extras/thing.h": "", "foundation/strings.cpp": '#include "extras/thing.h"\n'},
             'foundation/strings.cpp:1: includes "extras/thing.h" from a folder not in the layer order'),
        ]
        for name, files, fault in cases:
            with self.subTest(name):
                code, out = run({**CLEAN, **files})
                self.assertEqual(code, 1)
                self.assertIn(fault, out.splitlines())

    def test_the_graph_lists_folder_edges_with_counts(self):
        code, out = run(CLEAN, "--graph")
        self.assertEqual(code, 0)
        self.assertEqual(out.splitlines(), [
            "platform/ui -> platform(1)",
            "foundation -> platform(1)",
            "report -> foundation(1)",
            "tool -> global_config(1)",
            "impl -> tool(1)",
            "main.cpp -> platform(1), wrapper(1)",
        ])


if __name__ == "__main__":
    unittest.main()
