"""Package-wide helpers.

`user_warning` reports a condition that does not stop the work (infinite
values replaced, a datetime feature turned into a property, ...).  It goes
through the standard `warnings` machinery as a `UserWarning`, so callers can
filter it, turn it into an error or record it like any other warning.

`add_telemetry_attribute` takes a usage-report attribute and sends nothing:
usage reporting is not part of the library.
"""
import warnings

__all__ = ["add_telemetry_attribute", "user_warning"]


def user_warning(msg):
    """Warn with `msg` as a `UserWarning`, attributed to the caller's caller."""
    warnings.warn(msg, UserWarning, stacklevel=2)


def add_telemetry_attribute(key, value):
    """Take the usage-report attribute `key` with its text `value`; nothing is sent."""
    return None
