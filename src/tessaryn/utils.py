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

`colored(text, colour)` colours console text, and only when the standard
output is a terminal: progress lines written to a log or a pipe carry no
colour codes.
"""
import functools
import sys
import warnings

__all__ = ["add_telemetry_attribute", "colored", "user_warning", "telemetry",
           "unsupported_method_in"]

_COLOURS = {"grey": 30, "red": 31, "green": 32, "yellow": 33, "blue": 34, "magenta": 35,
            "cyan": 36, "white": 37}


def colored(text, colour):
    """`text` shown in `colour` (a name such as "yellow") when the standard
    output is a terminal, else `text` unchanged."""
    code = _COLOURS.get(colour)
    stream = sys.stdout
    try:
        terminal = stream is not None and stream.isatty()
    except (AttributeError, ValueError):  # no isatty, or a closed stream
        terminal = False
    if code is None or not terminal:
        return text
    return f"\033[{code}m{text}\033[0m"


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
