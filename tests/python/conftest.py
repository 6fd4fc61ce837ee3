"""Puts the built extension module on sys.path for the tests."""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("ORVIK_BUILD_DIR", ROOT / "build"))
PYTHON_DIR = BUILD_DIR / "python"
sys.path.insert(0, str(PYTHON_DIR))
