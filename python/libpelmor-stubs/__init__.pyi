"""Python bindings for libpelmor file metadata analyzer"""

import os
import typing

def populate_data(
    root: str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes] | None, /
) -> typing.Literal[0, -1, -2, -3, -4]:
    """Scan directory and load metadata

    Empties the store, then walks the tree below root and keeps one record per regular file:
    its name relative to root and its apparent size. A link to a file is recorded under its
    target's name; links to directories are not followed.

    Status codes:
         0: the walk completed.
        -1: root does not exist (also "" and None); the store is empty.
        -2: root is not a directory, after following links; the store is empty.
        -3: a file-system error ended the walk (a link loop, a file removed while measured, a
            directory that could not be read, a root below a directory closed to the caller);
            the store keeps the records found before it.
        -4: another failure, in practice exhausted memory; the store keeps the records found
            before it.

    A directory that cannot be opened for lack of permission is skipped: it is no error.

    Raises:
        TypeError: root is not a path, or is given by keyword.
        ValueError: root holds a NUL byte; the store stays as it was.
        KeyboardInterrupt: Ctrl-C, or whatever a signal handler raises during the walk; the
            store keeps the first records of the walk, at most 65,536, with their index.
    """

def get_file_count() -> int:
    """Return number of loaded files

    The number of records in the store, 0 before the first scan.
    """

def get_total_bytes() -> int:
    """Return total byte size of loaded files

    The exact sum of the records' sizes (past 64 bits too); 0 when the store is empty.
    """

def sort_file_on_byte() -> None:
    """Sort files by size(Ascending)

    Records of equal size end in no particular order.

    Raises:
        KeyboardInterrupt: Ctrl-C, or whatever a signal handler raises meanwhile; every record
            stays in the store, in no particular order.
    """

def sort_file_on_name() -> None:
    """Sort files by name(a-z)

    Names compare as bytes, unsigned, a prefix before the longer names: "B" < "a" < "a/b" < "a0".

    Raises:
        KeyboardInterrupt: Ctrl-C, or whatever a signal handler raises meanwhile; every record
            stays in the store, in no particular order.
    """

def search_file(name: str | bytes | bytearray | None, /) -> int:
    """Search a file by name

    The size stored under exactly that relative name, such as "src/main.c"; case-sensitive,
    whole names only.

    Status codes:
        -3: no record has that name (also for None, and for a name holding a NUL byte).

    Raises:
        TypeError: name is not text, or is given by keyword.
    """

def max_file() -> int:
    """Return largest file(based on size)

    The largest size in the store, not a name or a position.

    Status codes:
        -1: the store is empty.
    """

def line_count(path: str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes] | None, /) -> int:
    """Count lines in a file

    The number of newline bytes, plus one when the file is not empty and does not end with one.
    A path that opens but cannot be read, such as a directory, gives 0. The store is untouched.

    Status codes:
        -1: the file cannot be opened (missing, permission denied, "" or None).

    Raises:
        TypeError: path is not a path, or is given by keyword.
        ValueError: path holds a NUL byte; nothing is opened.
        KeyboardInterrupt: Ctrl-C, or whatever a signal handler raises while it counts.
    """

def get_file_name(index: typing.SupportsIndex, /) -> str:
    """Returns the name of the file

    The relative name of the record at index, in the store's current order.

    Raises:
        IndexError: index is outside 0 ... count - 1, negative ones included.
        UnicodeDecodeError: the name is not UTF-8 (search_file still finds it, given bytes).
        TypeError: index is not an integer, lies outside the signed 32-bit range, or is given
            by keyword.
    """

def get_file_size(index: typing.SupportsIndex, /) -> int:
    """Returns the size of the file

    The apparent size in bytes of the record at index, in the store's current order.

    Raises:
        IndexError: index is outside 0 ... count - 1, negative ones included.
        TypeError: index is not an integer, lies outside the signed 32-bit range, or is given
            by keyword.
    """

def get_files() -> list[str]:
    """Returns a list of scanned files

    A new list of every record's name, in the store's current order.

    Raises:
        UnicodeDecodeError: a name is not UTF-8; get_file_name then fails at that index alone.
    """
