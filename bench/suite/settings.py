"""Sizes and durations, each overridable by an environment variable; unset or empty means the
default."""

import os


def number(name, default):
    return int(os.environ.get(name) or default)


def text(name, default):
    """For values only passed on to a tool (which may take fractions, such as seconds)."""
    return os.environ.get(name) or str(default)
