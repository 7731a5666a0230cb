"""The scan against the plain-Python statement of its rules, on random small trees."""

import os
import tempfile

from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import libpelmor as lp
from model import model_scan

PIECES = [b"a", b"Z", b"name", b".", b".hidden", b" ", b"-", b"--x", b"\xff", b"\xe9", b"\xc3\xa9", b"0"]
names = st.one_of(
    st.lists(st.sampled_from(PIECES), min_size=1, max_size=5).map(b"".join),
    st.binary(min_size=1, max_size=255).map(lambda b: b.replace(b"/", b"_").replace(b"\0", b"~")),
    st.just(b"L" * 255),
).filter(lambda n: n not in (b".", b".."))

LINK_KINDS = ["file", "file", "abs-file", "outside", "outside", "dir", "dangling", "chain", "chain", "loop", "around"]


@st.composite
def trees(draw):
    """[(kind, path components, payload)] in creation order: directories, files, then links."""
    pool = draw(st.lists(names, min_size=2, max_size=12, unique=True))
    dirs = [()]
    for _ in range(draw(st.integers(0, 5))):
        path = draw(st.sampled_from(dirs)) + (draw(st.sampled_from(pool)),)
        if path not in dirs:
            dirs.append(path)
    taken = set(dirs)

    def free_path():
        path = draw(st.sampled_from(dirs)) + (draw(st.sampled_from(pool)),)
        return None if path in taken else path

    entries = [("dir", d, None) for d in dirs[1:]]
    files, links = [], []
    for _ in range(draw(st.integers(0, 8))):
        path = free_path()
        if path:
            taken.add(path)
            files.append(path)
            entries.append(("file", path, draw(st.integers(0, 5000))))
    for _ in range(draw(st.integers(0, 8))):
        path = free_path()
        if not path:
            continue
        kind = draw(st.sampled_from(LINK_KINDS))
        target = {
            "file": lambda: ("rel", draw(st.sampled_from(files))) if files else ("raw", b"nowhere"),
            "abs-file": lambda: ("abs", draw(st.sampled_from(files))) if files else ("raw", b"nowhere"),
            "outside": lambda: ("outside", None),
            "around": lambda: ("around", draw(st.sampled_from(files))) if files else ("raw", b"nowhere"),
            "dir": lambda: ("rel", draw(st.sampled_from(dirs))),
            "dangling": lambda: ("raw", b"missing/target"),
            "chain": lambda: ("rel", draw(st.sampled_from(links))) if links else ("raw", path[-1]),
            "loop": lambda: ("raw", path[-1]),
        }[kind]()
        taken.add(path)
        links.append(path)
        entries.append(("link", path, target))
    return entries


def build(base, entries):
    root = os.path.join(base, b"root")
    os.mkdir(root)
    outside = os.path.join(base, b"outside.dat")
    with open(outside, "wb") as f:
        f.write(b"o" * 7)
    for kind, path, payload in entries:
        full = os.path.join(root, *path)
        if kind == "dir":
            os.mkdir(full)
        elif kind == "file":
            with open(full, "wb") as f:
                f.truncate(payload)
        else:
            how, where = payload
            if how == "raw":
                target = where
            elif how == "outside":
                target = outside
            elif how == "around":  # up past the root and back in through its name
                target = os.path.join(b"../" * len(path), b"root", *where)
            elif how == "abs":
                target = os.path.join(root, *where)
            else:  # relative to the link's own directory
                target = os.path.relpath(os.path.join(root, *where) if where else root, os.path.dirname(full))
            os.symlink(target, full)
    return root


def assert_store(expected):
    """The store holds `expected` [(name bytes, size)] in this order."""
    assert lp.get_file_count() == len(expected)
    for i, (name, size) in enumerate(expected):
        assert lp.get_file_size(i) == size
        try:
            text = name.decode()
        except UnicodeDecodeError:
            try:
                lp.get_file_name(i)
            except UnicodeDecodeError:
                continue
            raise AssertionError(f"name {name!r} at {i} decoded")
        assert lp.get_file_name(i) == text


def root_forms(base, root):
    """(directory to work in, root argument) for each way of naming the same root."""
    os.symlink(root, os.path.join(base, b"via-link"))
    return [
        (None, root),
        (base, b"root"),
        (base, b"root/"),
        (root, b"."),
        (base, b"via-link"),
    ]


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
@given(entries=trees())
def test_scan_matches_model(entries):
    with tempfile.TemporaryDirectory() as tmp:
        base = os.fsencode(tmp)
        root = build(base, entries)
        status, expected = model_scan(root)
        event(f"status {status}")
        event(f"{sum(1 for n, _ in expected if n.startswith(b'..'))} names outside the root")
        index = dict(expected)
        here = os.getcwd()
        try:
            for cwd, arg in root_forms(base, root):
                if cwd:
                    os.chdir(cwd)
                assert lp.populate_data(arg) == status, arg
                assert_store(expected)
                assert lp.get_total_bytes() == sum(s for _, s in expected)
                assert lp.max_file() == max((s for _, s in expected), default=-1)
                for name, size in index.items():
                    assert lp.search_file(name) == size
                lp.sort_file_on_name()
                assert_store(sorted(expected))
                lp.sort_file_on_byte()
                assert [lp.get_file_size(i) for i in range(len(expected))] == sorted(s for _, s in expected)
                for name, size in index.items():
                    assert lp.search_file(name) == size
                os.chdir(here)
        finally:
            os.chdir(here)
