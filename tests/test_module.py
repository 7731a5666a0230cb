"""The Python surface: names, order, docstrings, argument rules and the module file."""

import os
import pathlib
import subprocess

import pytest

import libpelmor as lp
from conftest import run_python

PATH = "str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes] | None"
TABLE = [
    ("populate_data", f"(root: {PATH}, /) -> int", "Scan directory and load metadata"),
    ("get_file_count", "() -> int", "Return number of loaded files"),
    ("get_total_bytes", "() -> int", "Return total byte size of loaded files"),
    ("sort_file_on_byte", "() -> None", "Sort files by size(Ascending)"),
    ("sort_file_on_name", "() -> None", "Sort files by name(a-z)"),
    ("search_file", "(name: str | bytes | bytearray | None, /) -> int", "Search a file by name"),
    ("max_file", "() -> int", "Return largest file(based on size)"),
    ("line_count", f"(path: {PATH}, /) -> int", "Count lines in a file"),
    ("get_file_name", "(index: typing.SupportsIndex, /) -> str", "Returns the name of the file"),
    ("get_file_size", "(index: typing.SupportsIndex, /) -> int", "Returns the size of the file"),
    ("get_files", "() -> list[str]", "Returns a list of scanned files"),
]
PRESENT = [row for row in TABLE if hasattr(lp, row[0])]


def test_module_docstring_and_table_order():
    assert lp.__doc__ == "Python bindings for libpelmor file metadata analyzer"
    public = [name for name in vars(lp) if not name.startswith("_")]
    assert public == [name for name, _, _ in PRESENT]


@pytest.mark.parametrize("name, signature, doc", PRESENT, ids=[r[0] for r in PRESENT])
def test_docstrings(name, signature, doc):
    assert getattr(lp, name).__doc__ == f"{name}{signature}\n\n{doc}\n"


@pytest.mark.parametrize(
    "call",
    [
        lambda: lp.populate_data(arg0="."),
        lambda: lp.populate_data(root="."),
        lambda: lp.search_file(arg0="a"),
        lambda: lp.get_file_name(arg0=0),
        lambda: lp.populate_data(),
        lambda: lp.populate_data(".", "."),
        lambda: lp.get_file_count(1),
        lambda: lp.populate_data(1),
        lambda: lp.populate_data(1.5),
        lambda: lp.populate_data(["."]),
        lambda: lp.populate_data(memoryview(b".")),
        lambda: lp.populate_data("\ud800"),  # a lone surrogate that escapes no byte
        lambda: lp.search_file("\ud800"),
        lambda: lp.line_count("\ud800"),
        lambda: lp.populate_data("caf\udce9/\ud800"),  # an escape, and a surrogate that is not
        lambda: lp.search_file("caf\udce9\ud800"),
        lambda: lp.line_count("\udc41"),  # in the escapes' block, but 0x41 is never escaped
        lambda: lp.search_file(3),
    ],
)
def test_refused_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_only_the_entry_point_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", lp.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in out.stdout.splitlines()] == ["PyInit_libpelmor"]


def test_file_is_named_for_this_interpreter():
    import sysconfig

    assert lp.__file__.endswith("libpelmor" + sysconfig.get_config_var("EXT_SUFFIX"))


def test_store_outlives_reimport(tree):
    root = tree({"kept": b"abc"})
    out = run_python(
        f"""
import sys, libpelmor
libpelmor.populate_data({root!r})
del sys.modules["libpelmor"]
import libpelmor as again
print(again.get_files(), again.search_file("kept"))
"""
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["['kept']", "3"]


def test_subinterpreter_import_fails():
    """Before 3.12 the import used to hang for ever, waiting on a lock its own thread held."""
    out = run_python(
        """
try:
    import _interpreters as interp
except ImportError:
    import _xxsubinterpreters as interp
iid = interp.create()
code = '''
try:
    import libpelmor
    print("imported")
except ImportError as e:
    print("ImportError:", e)
'''
runner = getattr(interp, "run_string", None) or getattr(interp, "exec")
runner(iid, code)
""",
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert "ImportError:" in out.stdout and "subinterpreters" in out.stdout


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


def test_path_like_arguments(tree):
    import pathlib

    root = tree({b"caf\xe9": b"a\nb\n", "x": b"1"}, name="pl")
    raw = os.fsencode(root)
    for arg in (pathlib.Path(root), FsPath(root), FsPath(raw)):
        assert lp.populate_data(arg) == 0
        assert lp.get_file_count() == 2
    assert lp.line_count(pathlib.Path(root, "x")) == 1
    assert lp.line_count(FsPath(raw + b"/caf\xe9")) == 2
    for bad in (pathlib.Path("a\0b"), FsPath(b"a\0b")):
        for fn in (lp.populate_data, lp.line_count):
            with pytest.raises(ValueError, match="embedded null byte"):
                fn(bad)
    with pytest.raises(RuntimeError, match="boom"):
        lp.line_count(FsPath(RuntimeError("boom")))
    for bad in (FsPath(3), FsPath(bytearray(b".")), FsPath("\ud800")):
        with pytest.raises(TypeError):
            lp.populate_data(bad)
    with pytest.raises(TypeError):
        lp.search_file(pathlib.Path("x"))  # a name in the store, not a path


def path_forms(base, form):
    """(directory, file) for base's one directory <name> and the file <name> in it, as a caller
    comes by them: os.listdir names (relative to base, the working directory), joined,
    pathlib, os.walk, __fspath__, bytes and bytearray."""
    (entry,) = os.listdir(base)  # a str, with the bytes that are not UTF-8 escaped
    joined = os.path.join(base, entry)
    if form == "listdir":
        return entry, os.path.join(entry, os.listdir(entry)[0])
    if form == "join":
        return joined, os.path.join(joined, os.listdir(joined)[0])
    if form == "pathlib":
        (directory,) = pathlib.Path(base).iterdir()
        (file,) = directory.iterdir()
        return directory, file
    if form == "walk":
        ((_, (directory,), _), (path, _, (file,))) = os.walk(base)
        return os.path.join(base, directory), os.path.join(path, file)
    if form == "fspath":
        return FsPath(joined), FsPath(os.path.join(joined, os.listdir(joined)[0]))
    raw = os.path.join(os.fsencode(base), os.listdir(os.fsencode(base))[0])
    raw_file = os.path.join(raw, os.listdir(raw)[0])
    if form == "bytes":
        return raw, raw_file
    assert form == "bytearray"
    return bytearray(raw), bytearray(raw_file)


@pytest.mark.parametrize("form", ["listdir", "join", "pathlib", "walk", "fspath", "bytes", "bytearray"])
@pytest.mark.parametrize("name", [b"caf\xe9", b"\xff", "café".encode()], ids=["latin-1", "ff", "utf-8"])
def test_path_forms_of_names_that_are_not_utf8(tree, monkeypatch, name, form):
    """A str path takes the bytes os.fsencode gives it, surrogate escapes turned back into the
    bytes they stand for: every form reaches the same directory and file as the bytes form."""
    base = tree({name + b"/" + name: b"1\n2\n3"})  # the file is named as its directory
    monkeypatch.chdir(base)
    directory, file = path_forms(base, form)
    assert lp.populate_data(directory) == 0
    assert (lp.get_file_count(), lp.get_total_bytes()) == (1, 5)
    assert lp.line_count(file) == 3
    # The record's name is the file's name as bytes; its escaped str finds it as well.
    assert lp.search_file(name) == lp.search_file(os.fsdecode(name)) == 5
    if name != "café".encode():
        assert lp.search_file("café") == -3  # other bytes
        with pytest.raises(UnicodeDecodeError):  # names are still decoded strictly
            lp.get_files()
        with pytest.raises(UnicodeDecodeError):
            lp.get_file_name(0)
    else:
        assert lp.get_files() == ["café"]


def test_static_tls_stays_small():
    """The module's thread-locals are of the initial-exec model (the SIGBUS handler reads one),
    so the loader takes its whole TLS block from the small static reserve that every module
    loaded with dlopen shares: a block past a few dozen bytes would make the import fail beside
    other such modules ("cannot allocate memory in static TLS block"). The loader keeps 512 bytes
    or more for all of them; the manylinux wheels link libc++ statically, whose own thread-locals
    (the exception globals) come to about 50 bytes more than the module's."""
    import struct

    with open(lp.__file__, "rb") as f:
        elf = f.read()
    assert elf[:4] == b"\x7fELF"
    wide = elf[4] == 2
    order = "<" if elf[5] == 1 else ">"
    if wide:
        phoff, = struct.unpack_from(order + "Q", elf, 0x20)
        phentsize, phnum = struct.unpack_from(order + "HH", elf, 0x36)
    else:
        phoff, = struct.unpack_from(order + "I", elf, 0x1C)
        phentsize, phnum = struct.unpack_from(order + "HH", elf, 0x2A)
    tls = []
    for i in range(phnum):
        at = phoff + i * phentsize
        kind, = struct.unpack_from(order + "I", elf, at)
        if kind == 7:  # PT_TLS
            memsz, = struct.unpack_from(order + ("Q" if wide else "I"), elf, at + (0x28 if wide else 0x14))
            tls.append(memsz)
    assert len(tls) <= 1
    assert sum(tls) <= 128
