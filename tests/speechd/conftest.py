# SPDX-License-Identifier: GPL-3.0-or-later
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from module_driver import Module  # noqa: E402


def _env(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip("%s is not set (run through ctest)" % name)
    return value


@pytest.fixture(scope="session")
def module_path():
    return _env("BRIMLARK_SD_MODULE")


@pytest.fixture(scope="session")
def shipped_voices():
    return _env("BRIMLARK_SHIPPED_VOICES")


def write_config(directory, voice_dir, extra=""):
    path = os.path.join(directory, "brimlark.conf")
    with open(path, "w") as f:
        f.write('BrimlarkVoiceDir "%s"\nBrimlarkVoices en-us en-us-multi it\n%s' % (voice_dir, extra))
    return path


@pytest.fixture(scope="session")
def config(tmp_path_factory, shipped_voices):
    return write_config(str(tmp_path_factory.mktemp("conf")), shipped_voices)


def start(module_path, config_path, log_path=None):
    stderr = open(log_path, "wb") if log_path else open(os.devnull, "wb")
    try:
        return Module([module_path, config_path], stderr=stderr)
    finally:
        stderr.close()


@pytest.fixture
def module(module_path, config, tmp_path):
    log = tmp_path / "module.log"
    m = start(module_path, config, str(log))
    m.init()
    yield m
    m.close()
    # In a sanitizer build, a report in the module's log fails the test that caused it.
    text = log.read_text(errors="replace")
    assert "Sanitizer" not in text and "runtime error" not in text, text[-4000:]
