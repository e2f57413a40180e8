#!/usr/bin/python3
"""Writes the test and demo voices (ONNX models and their JSON configurations)."""
import os
import sys

os.makedirs(sys.argv[1], exist_ok=True)
