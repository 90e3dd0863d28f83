"""Coresets for large tabular data."""

__version__ = "0.1.0"
