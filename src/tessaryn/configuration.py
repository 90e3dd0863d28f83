"""Library configuration.

`TessarynConfiguration` answers the library's settings as text: every
instance reads the one process-wide table of keys, and a key that was never
set reads as the empty text.  Nothing is read from the environment or from
files.  `set_param` changes a key for the whole process (tests use it, and
reset it with `TessarynConfiguration.reset()`).

Keys read by the library: "cache_dir", "dir_path", "default_data_manager",
"data_mix_threshold", "default_index_column".
"""

__all__ = ["TessarynConfiguration"]


class TessarynConfiguration:
    """The library's settings, one shared table of text values."""

    _params = {}

    def get_param_str(self, key):
        """The setting under `key` as text; the empty text when it is not set."""
        value = type(self)._params.get(key)
        return "" if value is None else str(value)

    def set_param(self, key, value):
        """Set `key` to `value` for every instance; None removes the key."""
        if value is None:
            type(self)._params.pop(key, None)
        else:
            type(self)._params[key] = value

    @classmethod
    def reset(cls):
        """Forget every setting."""
        cls._params.clear()
