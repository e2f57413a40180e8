# SPDX-License-Identifier: GPL-3.0-or-later
"""The package's build backend: it only zips the pure-Python package into a wheel, so that
pip builds it with the standard library of any Python 3.8 or later, offline, without
setuptools or wheel (whose absence made "invalid command 'bdist_wheel'")."""
import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

NAME = "brimlark"
SUMMARY = "Offline neural text-to-speech: the Brimlark library from Python"
REQUIRES_PYTHON = ">=3.8"
REQUIRES = ["numpy"]
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TAG = "py3-none-any"


def _version():
    with open(os.path.join(HERE, NAME, "_version.py"), encoding="utf-8") as f:
        return re.search(r'__version__ = "([^"]+)"', f.read()).group(1)


def _metadata():
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    lines = ["Metadata-Version: 2.1", "Name: " + NAME, "Version: " + _version(),
             "Summary: " + SUMMARY, "License: GPL-3.0-or-later",
             "Requires-Python: " + REQUIRES_PYTHON]
    lines += ["Requires-Dist: " + r for r in REQUIRES]
    lines += ["Description-Content-Type: text/markdown", "", readme]
    return "\n".join(lines)


def _package_files():
    package = os.path.join(HERE, NAME)
    for name in sorted(os.listdir(package)):
        if name.endswith(".py") and name != "_install.py":  # the CMake install's own
            yield NAME + "/" + name, os.path.join(package, name)


def _write_wheel(directory, entries):
    """entries: (name in the wheel, bytes). Returns the wheel's file name."""
    dist_info = "%s-%s.dist-info" % (NAME, _version())
    entries = list(entries) + [
        (dist_info + "/METADATA", _metadata().encode()),
        (dist_info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: brimlark_build\n"
                                "Root-Is-Purelib: true\nTag: %s\n" % TAG).encode()),
    ]
    record = []
    wheel_name = "%s-%s-%s.whl" % (NAME, _version(), TAG)
    with zipfile.ZipFile(os.path.join(directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            record.append("%s,sha256=%s,%d" % (name, digest.decode(), len(data)))
        record.append(dist_info + "/RECORD,,")
        z.writestr(dist_info + "/RECORD", "\n".join(record) + "\n")
    return wheel_name


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


get_requires_for_build_sdist = get_requires_for_build_wheel
get_requires_for_build_editable = get_requires_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, ((name, _read(path)) for name, path in _package_files()))


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # pip install -e: the source directory on the path, so that edits take effect at once.
    return _write_wheel(wheel_directory, [(NAME + ".pth", (HERE + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, _version())
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for rel in ["pyproject.toml", "README.md", "_build/brimlark_build.py"]:
            tar.add(os.path.join(HERE, rel), base + "/" + rel)
        for rel, path in _package_files():
            tar.add(path, base + "/" + rel)
        info = tarfile.TarInfo(base + "/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)

        tar.addfile(info, io.BytesIO(data))
    return name
