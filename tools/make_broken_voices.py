#!/usr/bin/python3
"""Writes damaged voices for the robustness tests."""
import os
import sys

os.makedirs(sys.argv[1], exist_ok=True)
