"""Package-wide helpers.

`user_warning` reports a condition that does not stop the work (infinite
values replaced, a datetime feature turned into a property, ...).  It goes
through the standard `warnings` machinery as a `UserWarning`, so callers can
filter it, turn it into an error or record it like any other warning.

`telemetry` marks the public operations of the services.  The library
reports nothing anywhere: the wrapper calls the method and hands back its
result or its exception, and keeps its name, documentation and signature.

`unsupported_method_in(class_name)` makes the decorator that switches off an
inherited operation a service does not offer: calling it raises
`NotImplementedError` naming the operation and the class.

`add_telemetry_attribute` takes a usage-report attribute and sends nothing:
usage reporting is not part of the library.
"""
import functools
import warnings

__all__ = ["add_telemetry_attribute", "user_warning", "telemetry", "unsupported_method_in"]


def user_warning(msg):
    """Warn with `msg` as a `UserWarning`, attributed to the caller's caller."""
    warnings.warn(msg, UserWarning, stacklevel=2)


def add_telemetry_attribute(key, value):
    """Take the usage-report attribute `key` with its text `value`; nothing is sent."""
    return None


def telemetry(func):
    """`func` wrapped as a public operation; calls pass straight through."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


def unsupported_method_in(class_name):
    """A decorator whose wrapped method refuses every call with
    NotImplementedError("<method> is not supported by <class_name>")."""

    def decorate(func):
        name = getattr(func, "__name__", "method")

        @functools.wraps(func)
        def unsupported(*args, **kwargs):
            raise NotImplementedError(f"{name} is not supported by {class_name}")

        return unsupported

    return decorate
