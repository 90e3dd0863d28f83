"""Plain data out of a pickle, without unpickling it.

A pickle is a program: loading it calls whatever it names.  The readers
here read its opcodes with the opcode table of `pickletools` (which
executes nothing) and run them on a stack machine of their own and build only plain values themselves: None,
booleans, numbers, text, bytes, lists, tuples, dicts, sets, and NumPy
dtypes, scalars and arrays of plain kinds.  A name the pickle gives
(GLOBAL, STACK_GLOBAL) is kept as a `Name`, never imported; a call of it
(REDUCE, NEWOBJ) is kept as a `Call` and never made.  The few calls that
NumPy's own pickles are made of are recognised by their exact shape and
their result is built here:

  - a dtype from its text form only ("f8", "U5", "M8" with a unit); the
    state the pickle sets on it must be the very state NumPy itself gives
    that dtype, so that the pickle cannot make any other;
  - a scalar from a dtype of a plain kind and exactly its bytes;
  - an array from its dtype, shape and raw bytes, or, for an object array,
    from a list of plain values;
  - sets, frozensets and complex numbers of protocols 0-2, and bytes as
    protocols 0-2 write them (`_codecs.encode(text, "latin1")`).

Anything else a pickle builds is refused with `Refused`, a ValueError that
names it.  Two readers stand on this machine: `read_plain`, which gives the
value and leaves the names and calls it was asked to keep to its caller
(`Call` objects with their state), and `refused_in_attribute`, which tells
whether a pickle that PyTables will unpickle on its own builds anything but
plain values and the time zones pandas writes.
"""
import codecs
import io
import math
import re
import pickletools

import numpy as np

__all__ = ["Call", "Name", "Refused", "read_plain", "refused_in_attribute"]


class Refused(ValueError):
    """A pickle that holds more than plain data."""

    def __init__(self, what, name=None):
        super().__init__(what)
        self.what = what
        self.name = name  # the global that was refused, as "module.name"


class Name:
    """A global the pickle names: only its name."""

    __slots__ = ("module", "name")

    def __init__(self, module, name):
        # protocols 0-2 write the Python 2 names of the built-in modules
        module = {"__builtin__": "builtins", "copy_reg": "copyreg"}.get(module, module)
        self.module, self.name = module, name

    @property
    def dotted(self):
        return f"{self.module}.{self.name}"

    def __repr__(self):
        return f"Name({self.dotted})"


class Call:
    """A call the pickle asks for, never made: the callable's `Name`, the
    arguments, the keyword arguments (NEWOBJ_EX), whether it was a NEWOBJ,
    and the state a later BUILD gave (None when none did)."""

    __slots__ = ("func", "args", "kwargs", "new", "state", "built")

    def __init__(self, func, args, kwargs=None, new=False):
        self.func, self.args, self.kwargs, self.new = func, args, kwargs, new
        self.state, self.built = None, False

    def __repr__(self):
        return f"Call({self.func!r}, {self.args!r})"


class _Dtype:
    """A dtype made from its text form; a later BUILD may only set the state
    NumPy gives that dtype (and so pick its byte order)."""

    __slots__ = ("text", "dtype", "built")

    def __init__(self, text, dtype):
        self.text, self.dtype, self.built = text, dtype, False


class _Array:
    """`_reconstruct(ndarray, (0,), b"b")` waiting for its state."""

    __slots__ = ("array",)

    def __init__(self):
        self.array = None


_MARK = object()
_NUMPY_MODULES = ("numpy", "numpy.core.multiarray", "numpy._core.multiarray")
# dtype kinds whose values are plain data
_PLAIN_KINDS = "biufcSUMm"
_TIME_UNITS = ("Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "generic")
_PLAIN_TYPES = (type(None), bool, int, float, complex, str, bytes)


# Tuples nested deeper than this are refused: hashing one (as a set item or
# a dict key) recurses once per level in C, without the interpreter's guard.
_MAX_TUPLE_DEPTH = 100


def _short(value):
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def _is(name, module, attr):
    return isinstance(name, Name) and name.name == attr and (
        name.module == module or (module in _NUMPY_MODULES and name.module in _NUMPY_MODULES))


def _text(value):
    """Text of a text or bytes value (protocol 0 strings under encoding='bytes')."""
    if isinstance(value, bytes):
        try:
            return value.decode("ascii")
        except UnicodeDecodeError:
            return None
    return value if isinstance(value, str) else None


def _make_dtype(args):
    if not (isinstance(args, tuple) and len(args) == 3 and args[1] in (False, 0) and args[2] in (True, 1)):
        raise Refused(f"a dtype made from {_short(args)}")
    text = _text(args[0])
    if text is None or not (2 <= len(text) <= 8) or text[0] not in _PLAIN_KINDS + "O?" or not text[1:].isdigit():
        raise Refused(f"a dtype made from {_short(args[0])}")
    try:
        dtype = np.dtype(text)
    except TypeError:
        raise Refused(f"a dtype made from {_short(args[0])}") from None
    if dtype.fields is not None or dtype.subdtype is not None:
        raise Refused(f"a dtype made from {_short(args[0])}")
    return _Dtype(text, dtype)


def _set_dtype_state(token, state):
    """The dtype of `token` with the byte order and unit `state` gives, when
    `state` is what NumPy sets on that dtype; refused otherwise."""
    if token.built or not isinstance(state, tuple) or len(state) < 2:
        raise Refused("a dtype with a state NumPy never writes")
    texts = [token.text]
    if token.dtype.kind in "Mm" and len(state) == 9 and isinstance(state[8], tuple) and len(state[8]) == 2:
        unit = state[8][1]
        if isinstance(unit, tuple) and len(unit) == 4 and _text(unit[0]) in _TIME_UNITS and unit[1] == 1:
            texts = [f"{token.text}[{_text(unit[0])}]"]
    order = _text(state[1])
    if isinstance(state[1], bytes) and order is not None:
        # a Python 2 pickle read with encoding="bytes": NumPy takes the byte
        # order as bytes the same as text
        state = (state[0], order) + state[2:]
    for text in texts:
        dtype = np.dtype(text)
        if order in ("<", ">"):
            dtype = dtype.newbyteorder(order)
        if dtype.__reduce__()[2] == state:
            token.dtype, token.built = dtype, True
            return
    raise Refused("a dtype with a state NumPy never writes")


def _plain_dtype(value, what):
    dtype = value.dtype if isinstance(value, _Dtype) else None
    if dtype is None or dtype.kind not in _PLAIN_KINDS:
        raise Refused(f"{what} of {getattr(dtype, 'str', type(value).__name__)}")
    return dtype


def _make_scalar(args):
    if not (isinstance(args, tuple) and len(args) == 2):
        raise Refused(f"a NumPy scalar made from {len(args)} arguments")
    dtype = _plain_dtype(args[0], "a NumPy scalar")
    data = args[1].encode("latin1") if isinstance(args[1], str) else args[1]
    if not isinstance(data, bytes) or len(data) != dtype.itemsize:
        raise Refused(f"a NumPy scalar of {dtype.str} whose bytes do not fit it")
    return np.frombuffer(data, dtype=dtype)[0].copy()


def _count(shape):
    if not (isinstance(shape, tuple) and all(type(n) is int and n >= 0 for n in shape)):
        raise Refused(f"an array of shape {_short(shape)}")
    return math.prod(shape)


def _array_from_bytes(dtype, shape, data, fortran=False):
    n = _count(shape)
    if not isinstance(data, (bytes, bytearray)) or len(data) != n * dtype.itemsize:
        raise Refused(f"an array of {dtype.str} whose bytes do not fit its shape {shape}")
    array = np.frombuffer(bytes(data), dtype=dtype).copy()
    return array.reshape(shape[::-1]).T if fortran else array.reshape(shape)


def _object_array(shape, values, fortran=False):
    n = _count(shape)
    if not isinstance(values, list) or len(values) != n:
        raise Refused(f"an object array whose values do not fit its shape {shape}")
    array = np.empty(n, dtype=object)
    for i, v in enumerate(values):
        if not isinstance(v, _PLAIN_TYPES):
            raise Refused(f"an object array holding {type(v).__name__}")
        array[i] = v
    return array.reshape(shape[::-1]).T if fortran else array.reshape(shape)


def _set_array_state(token, state):
    if token.array is not None or not (isinstance(state, tuple) and len(state) == 5 and state[0] == 1):
        raise Refused("an array with a state NumPy never writes")
    _, shape, dtype, fortran, data = state
    if not isinstance(dtype, _Dtype) or fortran not in (True, False, 0, 1):
        raise Refused("an array with a state NumPy never writes")
    if dtype.dtype.kind == "O":
        token.array = _object_array(shape, data, bool(fortran))
    else:
        token.array = _array_from_bytes(_plain_dtype(dtype, "an array"), shape, data, bool(fortran))


def _reduce(func, args, keep):
    """The value of `func(*args)`: built here for the calls NumPy's and
    Python's own pickles of plain values are made of, kept as a `Call` when
    `keep` accepts it, refused otherwise."""
    if isinstance(func, Call) and func.func.dotted == "builtins.getattr" and len(func.args) == 2 \
            and isinstance(func.args[0], Name) and type(func.args[1]) is str:
        # a method looked up on a named class (kept only where `keep` took it)
        func = Name(func.args[0].module, f"{func.args[0].name}.{func.args[1]}")
    if not isinstance(func, Name):
        raise Refused(f"a call of {type(func).__name__}")
    if not isinstance(args, tuple):
        raise Refused(f"a call of {func.dotted} with {type(args).__name__} arguments")
    if _is(func, "numpy", "dtype"):
        return _make_dtype(args)
    if _is(func, "numpy.core.multiarray", "scalar"):
        return _make_scalar(args)
    if _is(func, "numpy.core.multiarray", "_reconstruct"):
        if len(args) == 3 and _is(args[0], "numpy", "ndarray") and args[1] == (0,) and args[2] in (b"b", "b"):
            return _Array()
        raise Refused("an array made otherwise than NumPy makes one")
    if func.module == "_codecs" and func.name == "encode":
        if len(args) == 2 and isinstance(args[0], str) and args[1] in ("latin1", "latin-1"):
            return args[0].encode("latin1")
        raise Refused("_codecs.encode of other than text in latin1", func.dotted)
    if func.module == "builtins" and func.name in ("set", "frozenset"):
        if args == ():
            return set() if func.name == "set" else frozenset()
        if len(args) == 1 and isinstance(args[0], list):
            try:
                return set(args[0]) if func.name == "set" else frozenset(args[0])
            except TypeError as e:
                raise Refused(f"a {func.name} of {e}") from None
    if func.module == "builtins" and func.name == "complex":
        if 1 <= len(args) <= 2 and all(type(a) in (int, float) for a in args):
            return complex(*args)
    if keep(func, args):
        return Call(func, args)
    raise Refused(f"a call of {func.dotted}", func.dotted)


def _build(obj, state, keep_state):
    if isinstance(obj, _Dtype):
        _set_dtype_state(obj, state)
    elif isinstance(obj, _Array):
        _set_array_state(obj, state)
    elif isinstance(obj, Call) and not obj.built and keep_state(obj, state):
        obj.state, obj.built = state, True
    else:
        what = obj.func.dotted if isinstance(obj, Call) else type(obj).__name__
        raise Refused(f"a state set on {what}", obj.func.dotted if isinstance(obj, Call) else None)


def _ops(f):
    """The opcodes of the pickle in `f` with their arguments, read one at a
    time (so that a caller may read data that stands between two of them).
    The arguments are read as the unpickler reads them: protocol 0 strings
    as their bytes, their escapes undone (the unpickler decodes them with
    the encoding it is given), text as UTF-8 that lets surrogates pass,
    the names of a global as plain UTF-8 lines."""
    while True:
        code = f.read(1)
        op = pickletools.code2op.get(code.decode("latin-1")) if code else None
        if op is None:
            raise ValueError(f"no pickle operation {code!r} at byte {f.tell() - 1}")
        if op.name == "STRING":
            arg = codecs.escape_decode(pickletools.read_stringnl(f, decode=False))[0]
        elif op.name in ("INT", "LONG", "GET", "PUT"):
            arg = _decimal(f, op.name)
        elif op.name == "FLOAT":
            text = _line(f)
            if not _FLOAT.fullmatch(text):
                raise Refused(f"a number written as {_short(text)}")
            arg = float(text)
        elif op.name in ("GLOBAL", "INST"):
            # two lines of UTF-8, taken as they stand (no escapes)
            arg = f"{_line(f).decode('utf-8')} {_line(f).decode('utf-8')}"
        elif op.name in ("SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8"):
            size = int.from_bytes(f.read({"SHORT_BINUNICODE": 1, "BINUNICODE": 4}.get(op.name, 8)), "little")
            data = f.read(size)
            if len(data) != size:
                raise ValueError(f"{op.name} cut short")
            arg = data.decode("utf-8", "surrogatepass")
        else:
            arg = op.arg.reader(f) if op.arg is not None else None
        yield op, arg
        if op.name == "STOP":
            return


def _line(f):
    line = f.readline()
    if not line.endswith(b"\n"):
        raise ValueError("a line of a pickle without its newline")
    return line[:-1]


# The numbers of protocol 0 in the one form that the unpickler's readings
# (C's strtol and strtod, which stop at a NUL, Python's int() in base 0,
# where "010" is 8 and "0x10" is 16) and this reader's take alike; any other
# form is refused.
_FLOAT = re.compile(rb"-?(([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?|inf|nan)")


def _decimal(f, name):
    """The number of an INT, LONG, GET or PUT line, in plain decimals."""
    text = _line(f)
    if name == "LONG" and text.endswith(b"L"):
        text = text[:-1]
    if name == "INT" and text in (b"00", b"01"):
        return text == b"01"
    if not re.fullmatch(rb"-?(0|[1-9][0-9]*)", text):
        raise Refused(f"a number written as {_short(text)}")
    return int(text)


def _walk(f, *, keep, keep_state, on_build=None, encoding="ASCII", seen_py2=None):
    """The value the pickle in the binary file `f` holds, with dtype and
    array tokens still in it.  `keep(func, args)` tells whether an unknown
    call is kept as a `Call`; `keep_state(call, state)` whether a BUILD may
    give it a state; `on_build(call)` may replace a call that got its state
    (it reads on from `f`)."""
    stack, marks, memo = [], [], {}
    depths = {}  # id of each tuple made here: (the tuple, its nesting depth)

    def new_tuple(items):
        value = tuple(items)
        depth = 1 + max((depths[id(v)][1] for v in value if isinstance(v, tuple) and id(v) in depths), default=0)
        if depth > _MAX_TUPLE_DEPTH:
            raise Refused(f"tuples nested more than {_MAX_TUPLE_DEPTH} deep")
        depths[id(value)] = (value, depth)
        return value

    def pop_mark():
        at = marks.pop()
        items = stack[at:]
        del stack[at:]
        return items

    def text_of_string(arg):
        # a Python 2 string, read as the unpickler reads it with `encoding`
        if seen_py2 is not None:
            seen_py2.append(True)
        raw = arg.encode("latin1") if isinstance(arg, str) else arg
        if encoding == "bytes":
            return raw
        return raw.decode(encoding)

    for op, arg in _ops(f):
        name = op.name
        if name in ("PROTO", "FRAME"):
            continue
        if name == "STOP":
            break
        if name == "MARK":
            marks.append(len(stack))
        elif name == "POP":
            # as the unpickler pops: the mark, when one was set at the top
            if marks and marks[-1] == len(stack):
                marks.pop()
            else:
                stack.pop()
        elif name == "POP_MARK":
            pop_mark()
        elif name == "DUP":
            stack.append(stack[-1])
        elif name in ("INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1", "LONG4", "FLOAT", "BINFLOAT",
                      "UNICODE", "BINUNICODE", "SHORT_BINUNICODE", "BINUNICODE8",
                      "BINBYTES", "SHORT_BINBYTES", "BINBYTES8"):
            stack.append(arg)
        elif name in ("STRING", "BINSTRING", "SHORT_BINSTRING"):
            stack.append(text_of_string(arg))
        elif name == "BYTEARRAY8":
            stack.append(bytearray(arg))
        elif name == "NONE":
            stack.append(None)
        elif name == "NEWTRUE":
            stack.append(True)
        elif name == "NEWFALSE":
            stack.append(False)
        elif name == "EMPTY_LIST":
            stack.append([])
        elif name == "EMPTY_TUPLE":
            stack.append(())
        elif name == "EMPTY_DICT":
            stack.append({})
        elif name == "EMPTY_SET":
            stack.append(set())
        elif name in ("TUPLE1", "TUPLE2", "TUPLE3"):
            n = int(name[-1])
            items = new_tuple(stack[-n:])
            del stack[-n:]
            stack.append(items)
        elif name == "TUPLE":
            stack.append(new_tuple(pop_mark()))
        elif name == "LIST":
            stack.append(pop_mark())
        elif name == "DICT":
            items = pop_mark()
            stack.append(_dict_of(items))
        elif name == "FROZENSET":
            stack.append(_hashed(frozenset, pop_mark()))
        elif name == "APPEND":
            value = stack.pop()
            _list_of(stack[-1]).append(value)
        elif name == "APPENDS":
            items = pop_mark()
            _list_of(stack[-1]).extend(items)
        elif name == "SETITEM":
            value = stack.pop()
            key = stack.pop()
            _dict_target(stack[-1]).update(_dict_of([key, value]))
        elif name == "SETITEMS":
            items = pop_mark()
            _dict_target(stack[-1]).update(_dict_of(items))
        elif name == "ADDITEMS":
            items = pop_mark()
            if not isinstance(stack[-1], set):
                raise Refused(f"items added to {type(stack[-1]).__name__}")
            stack[-1].update(_hashed(set, items))
        elif name in ("GET", "BINGET", "LONG_BINGET"):
            if arg not in memo:
                raise Refused(f"a reference to memo entry {arg} that was never stored")
            stack.append(memo[arg])
        elif name in ("PUT", "BINPUT", "LONG_BINPUT"):
            memo[arg] = stack[-1]
        elif name == "MEMOIZE":
            memo[len(memo)] = stack[-1]
        elif name == "GLOBAL":
            module, _, attr = arg.partition(" ")
            stack.append(Name(module, attr))
        elif name == "STACK_GLOBAL":
            attr = stack.pop()
            module = stack.pop()
            if not (isinstance(module, str) and isinstance(attr, str)):
                raise Refused("a global named by other than text")
            stack.append(Name(module, attr))
        elif name == "REDUCE":
            args = stack.pop()
            func = stack.pop()
            stack.append(_reduce(func, args, keep))
        elif name in ("NEWOBJ", "NEWOBJ_EX"):
            kwargs = stack.pop() if name == "NEWOBJ_EX" else None
            args = stack.pop()
            cls = stack.pop()
            if not isinstance(cls, Name):
                raise Refused(f"an object of {type(cls).__name__}")
            if not (isinstance(args, tuple) and keep(cls, args) and not kwargs):
                raise Refused(f"an object of {cls.dotted}", cls.dotted)
            stack.append(Call(cls, args, kwargs, new=True))
        elif name == "INST":
            module, _, attr = arg.partition(" ")
            raise Refused(f"a call of {Name(module, attr).dotted}", Name(module, attr).dotted)
        elif name == "OBJ":
            items = pop_mark()
            what = items[0].dotted if items and isinstance(items[0], Name) else "an object"
            raise Refused(f"a call of {what}", what)
        elif name == "BUILD":
            state = stack.pop()
            _build(stack[-1], state, keep_state)
            if on_build is not None and isinstance(stack[-1], Call):
                stack[-1] = on_build(stack[-1])
        else:
            # PERSID, BINPERSID, EXT1/2/4, NEXT_BUFFER, READONLY_BUFFER, ...
            raise Refused(f"the pickle operation {name}")
    if len(stack) != 1 or marks:
        raise Refused("a damaged pickle (its stack does not end with one value)")
    return stack[0]


def _list_of(obj):
    if not isinstance(obj, list):
        raise Refused(f"items appended to {type(obj).__name__}")
    return obj


def _dict_target(obj):
    if not isinstance(obj, dict):
        raise Refused(f"items set on {type(obj).__name__}")
    return obj


def _hashed(kind, items):
    try:
        return kind(items)
    except TypeError as e:
        raise Refused(f"a set of {e}") from None


def _dict_of(items):
    if len(items) % 2:
        raise Refused("a dict with a key and no value")
    try:
        return dict(zip(items[::2], items[1::2]))
    except TypeError as e:
        raise Refused(f"a dict keyed by {e}") from None


def _resolve(value, seen=None):
    """`value` with its dtype and array tokens replaced by what they made
    (in place for lists, dicts and sets; shared parts stay shared)."""
    if seen is None:
        seen = {}
    if id(value) in seen:
        return seen[id(value)]
    if isinstance(value, _Dtype):
        return value.dtype
    if isinstance(value, _Array):
        if value.array is None:
            raise Refused("an array without its data")
        return value.array
    if isinstance(value, list):
        seen[id(value)] = value
        value[:] = [_resolve(v, seen) for v in value]
        return value
    if isinstance(value, dict):
        seen[id(value)] = value
        items = [(_resolve(k, seen), _resolve(v, seen)) for k, v in value.items()]
        value.clear()
        value.update(items)
        return value
    if isinstance(value, tuple):
        out = tuple(_resolve(v, seen) for v in value)
        seen[id(value)] = out
        return out
    if isinstance(value, (set, frozenset)):
        return value
    if isinstance(value, Call):
        seen[id(value)] = value
        value.args = _resolve(value.args, seen)
        value.state = _resolve(value.state, seen)
        return value
    return value


def read_plain(f, *, keep=None, on_build=None):
    """The plain value the pickle in the binary file `f` holds.

    `keep(func, args)` may accept a call the reader does not know (a `Name`
    and its arguments) as a `Call`, which then may also get one dict state
    by a BUILD; `on_build(call)` gives what stands for such a call once it
    has its state (and may read on from `f`).  Anything else than plain
    data is refused with `Refused`.
    """
    keep = keep or (lambda func, args: False)

    def keep_state(call, state):
        return isinstance(state, dict)

    return _resolve(_walk(f, keep=keep, keep_state=keep_state, on_build=on_build))


# ------------------------------------------------------------ attributes PyTables unpickles

_ZONES = {
    ("pytz", "_UTC"), ("pytz", "FixedOffset"), ("pytz", "utc"),
    ("dateutil.tz.tz", "tzutc"), ("dateutil.tz.tz", "tzoffset"),
}


def _zone_call(func, args):
    """Whether `func(*args)` is one of the harmless calls that the pickles
    of dates and time zones are made of (and so may stand in an attribute
    that PyTables unpickles)."""
    def plain(*values):
        return all(type(v) in (int, float, str, bytes, type(None)) for v in values)

    def zone(value):
        return value is None or (isinstance(value, Call) and value.func.dotted in _ZONE_RESULTS)

    dotted = func.dotted
    if dotted == "datetime.timedelta":
        return len(args) <= 3 and all(type(a) is int for a in args)
    if dotted == "datetime.timezone":
        return 1 <= len(args) <= 2 and isinstance(args[0], Call) and args[0].func.dotted == "datetime.timedelta" \
            and (len(args) == 1 or type(args[1]) is str)
    if dotted in ("datetime.date", "datetime.time", "datetime.datetime"):
        return 1 <= len(args) <= 2 and type(args[0]) is bytes and (len(args) == 1 or zone(args[1]))
    if dotted == "pytz._UTC":
        return args == ()
    if dotted == "pytz.FixedOffset":
        return len(args) == 1 and type(args[0]) is int
    if dotted == "pytz._p":
        return 1 <= len(args) <= 4 and type(args[0]) is str and plain(*args[1:])
    if dotted == "zoneinfo.ZoneInfo._unpickle":
        return len(args) == 2 and type(args[0]) is str and type(args[1]) is int
    if dotted == "datetime.tzinfo":
        return args == ()
    if dotted == "copyreg._reconstructor":
        # object.__new__ or tzinfo.__new__ of one of dateutil's zones
        return (len(args) == 3 and isinstance(args[0], Name) and (args[0].module, args[0].name) in _ZONES
                and isinstance(args[1], Name) and args[1].dotted in ("builtins.object", "datetime.tzinfo")
                and (args[2] is None or (isinstance(args[2], Call) and args[2].func.dotted == "datetime.tzinfo")))
    # protocol 2: cls.__new__(cls) of one of dateutil's zones
    return (func.module, func.name) in _ZONES and func.module.startswith("dateutil") and args == ()


_ZONE_RESULTS = {"datetime.timezone", "pytz._UTC", "pytz.FixedOffset", "pytz._p",
                 "zoneinfo.ZoneInfo._unpickle", "copyreg._reconstructor"}


def _zone_state(call, state):
    # dateutil's zones keep their name and offset in their __dict__
    made = call.func.dotted == "copyreg._reconstructor" or (
        call.new and (call.func.module, call.func.name) in _ZONES and call.func.module.startswith("dateutil"))
    return (made and isinstance(state, dict)
            and all(type(k) is str for k in state)
            and all(type(v) in (int, float, str, type(None)) or (
                isinstance(v, Call) and v.func.dotted == "datetime.timedelta") for v in state.values()))


def refused_in_attribute(data):
    """What the pickle `data` (the text of an HDF5 attribute) would build
    that is not plain data when PyTables unpickles it, as (global, what):
    the name of the global it would reach ("" when none) and a description;
    None when it holds only plain values, NumPy scalars and dtypes of plain
    kinds, dates and time zones.

    PyTables unpickles with the default encoding, then after a
    UnicodeDecodeError with "latin1", then after a TypeError with "bytes":
    the pickle is read here as each of them reads it."""
    for encoding in ("ASCII", "latin1", "bytes"):
        py2 = []
        try:
            _walk(io.BytesIO(data), keep=_getattr_or(_zone_call), keep_state=_zone_state, encoding=encoding,
                  seen_py2=py2)
        except UnicodeDecodeError:
            continue
        except Refused as e:
            return (e.name or "", e.what)
        except Exception:
            # No pickle (a text that ends with "."): the unpickler stops
            # at the same byte, having run nothing but what was read here.
            pass
        if not py2:
            # no text whose reading depends on the encoding: every pass reads the same
            return None
    return None


def _getattr_or(keep):
    """`keep`, and `getattr(zoneinfo.ZoneInfo, "_unpickle")`, which is how a
    ZoneInfo pickles, taken as the name of that method."""
    def kept(func, args):
        if func.dotted == "builtins.getattr":
            if (len(args) == 2 and isinstance(args[0], Name) and args[0].dotted == "zoneinfo.ZoneInfo"
                    and args[1] == "_unpickle"):
                return True
            raise Refused("a call of builtins.getattr", "builtins.getattr")
        if func.dotted == "copyreg._reconstructor" and args and isinstance(args[0], Name) \
                and (args[0].module, args[0].name) not in _ZONES:
            raise Refused(f"an object of {args[0].dotted}", args[0].dotted)
        return keep(func, args)

    return kept
