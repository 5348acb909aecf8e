"""scripts/models without the network: a fetched package must carry its pinned checksum,
only the named members leave a tarball, and a complete model directory is left alone."""

import hashlib
import io
import json
import os
import tarfile
import tempfile
import unittest
from unittest import mock

import models_support  # noqa: F401  (puts scripts/ on the path)

from modelconv import build  # noqa: E402


def tarball(path, members):
    with tarfile.open(path, "w:gz") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


def package(cache, members):
    path = os.path.join(cache, "p-1.0.0.tgz")
    tarball(path, members)
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return {"name": "p", "version": "1.0.0", "tarball": "p-1.0.0.tgz", "sha256": digest,
            "license": "package/LICENSE", "members": ["package/m.bin"]}


class Fetch(unittest.TestCase):
    def test_a_cached_package_with_its_checksum_is_not_fetched_again(self):
        with tempfile.TemporaryDirectory() as cache:
            pkg = package(cache, {"package/m.bin": b"1", "package/LICENSE": b"L"})
            with mock.patch("subprocess.run") as run:
                self.assertEqual(build.fetch(pkg, cache), os.path.join(cache, pkg["tarball"]))
            run.assert_not_called()

    def test_a_package_with_another_checksum_is_refused_and_removed(self):
        with tempfile.TemporaryDirectory() as cache:
            pkg = package(cache, {"package/m.bin": b"1", "package/LICENSE": b"L"})
            pkg["sha256"] = "0" * 64

            def npm_pack(cmd, **kwargs):
                self.assertIn("p@1.0.0", cmd)
                self.assertIn("--ignore-scripts", cmd)
                tarball(os.path.join(cache, pkg["tarball"]), {"package/m.bin": b"other"})
                return mock.Mock(returncode=0, stderr="")

            with mock.patch("subprocess.run", side_effect=npm_pack):
                with self.assertRaisesRegex(build.Failure, "is not the pinned"):
                    build.fetch(pkg, cache)
            self.assertFalse(os.path.exists(os.path.join(cache, pkg["tarball"])))

    def test_npm_failing_is_one_clear_line(self):
        with tempfile.TemporaryDirectory() as cache:
            pkg = {"name": "p", "version": "1.0.0", "tarball": "p-1.0.0.tgz", "sha256": "0" * 64}
            result = mock.Mock(returncode=1, stderr="npm error\nnpm error network unreachable\n")
            with mock.patch("subprocess.run", return_value=result):
                with self.assertRaisesRegex(build.Failure, r"^cannot fetch p@1.0.0: npm error network unreachable$"):
                    build.fetch(pkg, cache)


class Extract(unittest.TestCase):
    def test_only_the_named_members_are_written(self):
        with tempfile.TemporaryDirectory() as d:
            pkg = package(d, {"package/m.bin": b"model", "package/LICENSE": b"L",
                              "../escape": b"x", "package/code.js": b"js"})
            out = os.path.join(d, "out")
            build.extract(pkg, os.path.join(d, pkg["tarball"]), out)
            written = sorted(os.path.relpath(os.path.join(r, f), out) for r, _, fs in os.walk(out) for f in fs)
            self.assertEqual(written, ["package/LICENSE", "package/m.bin"])
            self.assertFalse(os.path.exists(os.path.join(d, "escape")))

    def test_a_member_missing_from_the_package_is_named(self):
        with tempfile.TemporaryDirectory() as d:
            pkg = package(d, {"package/LICENSE": b"L"})
            with self.assertRaisesRegex(build.Failure, "package/m.bin"):
                build.extract(pkg, os.path.join(d, pkg["tarball"]), os.path.join(d, "out"))


class Cache(unittest.TestCase):
    def test_a_directory_is_current_only_with_its_stamp_and_unchanged_files(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "a.onnx"), "wb") as f:
                f.write(b"net")
            manifest = {"stamp": "s1", "files": {"a.onnx": hashlib.sha256(b"net").hexdigest()}}
            with open(os.path.join(d, "manifest.json"), "w") as f:
                json.dump(manifest, f)
            self.assertTrue(build.up_to_date(d, "s1"))
            self.assertFalse(build.up_to_date(d, "s2"))
            with open(os.path.join(d, "a.onnx"), "wb") as f:
                f.write(b"changed")
            self.assertFalse(build.up_to_date(d, "s1"))
            os.remove(os.path.join(d, "a.onnx"))
            self.assertFalse(build.up_to_date(d, "s1"))
            self.assertFalse(build.up_to_date(os.path.join(d, "none"), "s1"))


if __name__ == "__main__":
    models_support.main()
