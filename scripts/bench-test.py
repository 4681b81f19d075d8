#!/usr/bin/env python3
# Usage: scripts/bench-test.py — checks that the benchmark copies the test command's Wine prefix while other checks change it: what goes meanwhile (a file renamed, a version removed and installed again) is left out, any other failure stops it.
# SPDX-License-Identifier: Apache-2.0
import os
import shutil
import tempfile
import unittest
from unittest import mock

import bench

real_copyfile = shutil.copyfile


class CopyLiveTree(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kivo-bench-test.")
        self.addCleanup(shutil.rmtree, self.work)
        self.source = os.path.join(self.work, "prefix")
        for name in ("system.reg", "drive_c/app/kivo.exe.new", "drive_c/app/kivo.exe"):
            path = os.path.join(self.source, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as file:
                file.write(name)
        self.target = os.path.join(self.work, "copy")

    def copied(self, name):
        return os.path.exists(os.path.join(self.target, name))

    def test_an_entry_renamed_while_copied_is_left_out(self):
        # An installer renames kivo.exe.new just as the copy reaches it.
        def renamed_meanwhile(source, target, **options):
            path = os.fspath(source)
            if path.endswith("kivo.exe.new"):
                os.replace(path, path[:-len(".new")])
            return real_copyfile(source, target, **options)

        with mock.patch.object(shutil, "copyfile", renamed_meanwhile):
            bench.copy_live_tree(self.source, self.target)
        self.assertTrue(self.copied("system.reg"))
        self.assertFalse(self.copied("drive_c/app/kivo.exe.new"))

    def test_a_version_removed_and_installed_again_meanwhile_is_left_out(self):
        # A start removes drive_c/app just as the copy reaches its first file,
        # and an installer puts it back before the copy ends.
        app = os.path.join(self.source, "drive_c", "app")

        def removed_and_back(source, target, **options):
            if os.path.dirname(os.fspath(source)) != app:
                return real_copyfile(source, target, **options)
            shutil.rmtree(app)
            try:
                return real_copyfile(source, target, **options)
            finally:
                os.makedirs(app)
                for name in ("kivo.exe", "kivo.exe.new"):
                    with open(os.path.join(app, name), "w") as file:
                        file.write(name)

        with mock.patch.object(shutil, "copyfile", removed_and_back):
            bench.copy_live_tree(self.source, self.target)
        self.assertTrue(self.copied("system.reg"))

    def test_a_failure_on_an_entry_still_there_stops_it(self):
        def refused(source, target, **options):
            if os.fspath(source).endswith("system.reg"):
                raise PermissionError(13, "Permission denied", os.fspath(source))
            return real_copyfile(source, target, **options)

        with mock.patch.object(shutil, "copyfile", refused):
            with self.assertRaises(PermissionError):
                bench.copy_live_tree(self.source, self.target)


if __name__ == "__main__":
    unittest.main()
