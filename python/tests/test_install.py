# SPDX-License-Identifier: GPL-3.0-or-later
"""The package as users get it: pip into a fresh virtual environment, and the CMake install
beside the library. Each speaks from a clean process outside the source tree."""
import os
import shutil
import subprocess
import sys

import pytest

PACKAGE_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)

# Run by the installed interpreter: prints where the package and library came from, then
# speaks a sentence with the voice given as the first argument.
SPEAK = """
import sys, brimlark
print(brimlark.__file__)
print(brimlark.library_path)
with brimlark.Voice(sys.argv[1]) as voice:
    audio = voice.synthesize("Installed and speaking.")
    assert audio.dtype.name == "int16" and len(audio) > 1000, audio
print("spoke", len(audio))
"""


def clean_env(**extra):
    """The environment without the test's PYTHONPATH and library override."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "BRIMLARK_LIBRARY")}
    env.update(extra)
    return env


def run(args, **kwargs):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs)
    assert done.returncode == 0, "%s failed:\n%s" % (" ".join(map(str, args)), done.stdout)
    return done.stdout.splitlines()


def test_pip_installs_into_a_fresh_venv_without_an_index(tmp_path, voice_dir):
    # A copy, since setuptools builds in the source directory.
    source = tmp_path / "src"
    shutil.copytree(PACKAGE_SOURCE, source,
                    ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    env_dir = tmp_path / "env"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)])
    python = str(env_dir / "bin" / "python")
    # Build isolation as pip does by default: the build needs nothing beyond the standard library.
    run([python, "-m", "pip", "install", "-q", "--no-index",
         "--disable-pip-version-check", str(source)], cwd=tmp_path, env=clean_env())

    library = os.environ["BRIMLARK_LIBRARY"]
    lines = run([python, "-c", SPEAK, os.path.join(voice_dir, "single.onnx")], cwd=tmp_path,
                env=clean_env(BRIMLARK_LIBRARY=library))
    assert lines[0].startswith(str(env_dir)), lines
    assert lines[1] == library and lines[2].startswith("spoke")
    version = run([python, "-c", "import importlib.metadata as m, brimlark; "
                   "print(m.version('brimlark'), brimlark.__version__)"], cwd=tmp_path,
                  env=clean_env(BRIMLARK_LIBRARY=library))
    installed, package = version[-1].split()
    assert installed == package


def test_cmake_installs_it_beside_the_library_it_finds(tmp_path):
    build = os.environ.get("BRIMLARK_BUILD_DIR")
    cmake = os.environ.get("BRIMLARK_CMAKE", "cmake")
    if not build:
        pytest.skip("BRIMLARK_BUILD_DIR names no build to install")
    prefix = tmp_path / "prefix"
    run([cmake, "--install", build, "--prefix", str(prefix)])
    run([cmake, "--install", build, "--prefix", str(prefix), "--component", "python"])
    site = prefix / "lib" / "python3" / "dist-packages"
    demo = prefix / "share" / "brimlark" / "voices" / "demo.onnx"
    lines = run([sys.executable, "-c", SPEAK, str(demo)], cwd=tmp_path,
                env=clean_env(PYTHONPATH=str(site)))
    assert lines[0] == str(site / "brimlark" / "__init__.py"), lines
    assert lines[1].startswith(str(prefix) + os.sep), lines
    assert os.path.basename(lines[1]) == "libbrimlark.so.0" and os.path.isfile(lines[1])
    assert lines[2].startswith("spoke")


def test_any_python_with_pip_builds_and_installs_it_offline(tmp_path):
    # The first python3 on the PATH need not be the system's, and may lack setuptools and
    # wheel ("invalid command 'bdist_wheel'" it was); it may also lack NumPy, hence --no-deps.
    others = [p for p in (shutil.which("python3"), "/usr/bin/python3")
              if p and os.path.realpath(p) != os.path.realpath(sys.executable)]
    if not others:
        pytest.skip("only one python3 here: the venv test covers it")
    env_dir = tmp_path / "bare"
    run([others[0], "-m", "venv", str(env_dir)])  # no system packages: a bare pip
    python = str(env_dir / "bin" / "python")
    run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps",
         "--disable-pip-version-check", PACKAGE_SOURCE], cwd=tmp_path, env=clean_env())
    lines = run([python, "-c", "import importlib.metadata as m; print(m.version('brimlark')); "
                 "print(sorted(str(f) for f in m.files('brimlark') if f.suffix == '.py'))"],
                cwd=tmp_path, env=clean_env())
    assert lines[0] == run([sys.executable, "-c", "import sys; sys.path.insert(0, %r); "
                            "from brimlark._version import __version__ as v; print(v)"
                            % PACKAGE_SOURCE])[0]
    assert "brimlark/_voice.py" in lines[1] and "brimlark/__init__.py" in lines[1], lines
