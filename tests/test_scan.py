"""populate_data: status codes, names, order, links, permissions and hostile trees."""

import hashlib
import os
import subprocess

import pytest

import libpelmor as lp
from builders import DIR, FIFO, make_deep, make_tree, remove_tree, remove_tree_later, symlink
from conftest import run_python, run_unprivileged
from model import model_scan


def records():
    """The store as [(name, size)] in its current order."""
    return [(lp.get_file_name(i), lp.get_file_size(i)) for i in range(lp.get_file_count())]


def expected(root):
    status, recs = model_scan(os.fsencode(root))
    return status, [(os.fsdecode(n), s) for n, s in recs]


@pytest.fixture
def earlier_scan(tree):
    """A store filled by a successful scan, so a test can see what the next scan leaves."""
    assert lp.populate_data(tree({"earlier.txt": b"12345"}, name="earlier")) == 0
    assert lp.search_file("earlier.txt") == 5


@pytest.mark.parametrize(
    "layout, root, status",
    [
        ({}, "missing", -1),
        ({}, "", -1),
        ({"f": b"x"}, "f/below", -1),  # a path through a file does not exist
        ({"dangling": symlink("nowhere")}, "dangling", -1),
        ({"f": b"x"}, "f", -2),
        ({"f": b"x", "ln": symlink("f")}, "ln", -2),
        ({"fifo": FIFO}, "fifo", -2),
        ({"loop": symlink("loop")}, "loop", -3),
        ({"empty": DIR}, "empty", 0),
    ],
)
def test_root_status_and_emptied_store(earlier_scan, tree, layout, root, status):
    base = tree(layout)
    assert lp.populate_data(os.path.join(base, root) if root else "") == status
    assert lp.get_file_count() == 0
    assert lp.get_files() == []
    # The index is emptied too: an earlier scan's names are no longer found.
    assert lp.search_file("earlier.txt") == -3


def test_none_root_is_an_empty_root(earlier_scan):
    assert lp.populate_data(None) == -1
    assert lp.get_file_count() == 0
    assert lp.search_file("earlier.txt") == -3


@pytest.mark.parametrize("root", ["a\0b", b"a\0b", bytearray(b"\0")])
def test_nul_in_root_raises_and_keeps_store(earlier_scan, root):
    with pytest.raises(ValueError, match="embedded null byte"):
        lp.populate_data(root)
    assert records() == [("earlier.txt", 5)]


SIMPLE = {"x.txt": b"abc", "sub/y.txt": b"12345", ".hidden": b"", "sub/deeper/z": b"0"}
SIMPLE_NAMES = sorted(["x.txt", "sub/y.txt", ".hidden", "sub/deeper/z"])


@pytest.mark.parametrize(
    "cwd, root",
    [
        (".", "ABS"),
        (".", "data"),
        ("data", "."),
        ("data/sub", ".."),
        (".", "data/"),
        (".", "data/sub/.."),
        (".", "via-link"),
        (".", b"data"),
        (".", bytearray(b"data/")),
    ],
)
def test_root_forms_give_the_same_names(tree, monkeypatch, cwd, root):
    data = tree(SIMPLE, name="data")
    parent = os.path.dirname(data)
    os.symlink("data", os.path.join(parent, "via-link"))
    monkeypatch.chdir(os.path.join(parent, cwd))
    assert lp.populate_data(data if root == "ABS" else root) == 0
    assert sorted(lp.get_files()) == SIMPLE_NAMES
    assert lp.search_file("sub/y.txt") == 5


def test_walk_is_preorder_in_listing_order(tree):
    layout = {f"d{i}/f{j}": bytes(i * j) for i in range(4) for j in range(3)}
    layout.update({"d1/e/g": b"gg", "top": b"t", "d2/e/h/i": b"i"})
    root = tree(layout)
    assert lp.populate_data(root) == 0
    assert (0, records()) == expected(root)
    # Pre-order: a subdirectory's files follow each other without interleaving.
    names = lp.get_files()
    for d in ("d0/", "d1/", "d2/", "d3/"):
        at = [i for i, n in enumerate(names) if n.startswith(d)]
        assert at == list(range(at[0], at[0] + len(at)))


def test_links_are_named_by_their_targets(tmp_path):
    make_tree(tmp_path / "out", {"far.dat": b"f" * 11})
    root = make_tree(
        tmp_path / "root",
        {
            "inside/target.bin": b"1234567",
            "inside/sub/deep.txt": b"dd",
            "latest": symlink("inside/target.bin"),
            "chain": symlink("latest"),
            "absolute": symlink(str(tmp_path / "root/inside/sub/deep.txt")),
            "outside": symlink("../out/far.dat"),
            "dirlink": symlink("inside"),
            "dangling": symlink("inside/nothing"),
            "through-file": symlink("inside/target.bin/x"),
            "pipe": FIFO,
            "pipelink": symlink("pipe"),
        },
    )
    assert lp.populate_data(root) == 0
    assert sorted(records()) == sorted(
        [
            ("inside/target.bin", 7),
            ("inside/target.bin", 7),  # latest
            ("inside/target.bin", 7),  # chain
            ("inside/sub/deep.txt", 2),
            ("inside/sub/deep.txt", 2),  # absolute
            ("../out/far.dat", 11),
        ]
    )
    assert (0, records()) == expected(root)
    assert lp.search_file("inside/target.bin") == 7
    assert lp.search_file("latest") == -3
    assert lp.search_file("../out/far.dat") == 11


def test_links_from_a_linked_root_are_named_against_its_target(tmp_path):
    root = make_tree(tmp_path / "real", {"a/f": b"abc", "ln": symlink("a/f")})
    os.symlink(root, tmp_path / "alias")
    assert lp.populate_data(str(tmp_path / "alias")) == 0
    assert sorted(records()) == [("a/f", 3), ("a/f", 3)]


@pytest.mark.parametrize("loop", [{"self": symlink("self")}, {"a": symlink("b"), "b": symlink("a")}])
def test_link_loop_ends_scan(tree, loop):
    root = tree({"sub/" + k: v for k, v in loop.items()} | {"f": b"x"})
    status, recs = expected(root)
    assert status == -3
    assert lp.populate_data(root) == -3
    assert records() == recs


def test_non_utf8_names_survive(tree):
    root = tree({b"caf\xe9.txt": b"abcd", "ok.txt": b"1", b"d\xff/in": b"xy"})
    assert lp.populate_data(os.fsencode(root)) == 0
    assert lp.get_file_count() == 3
    assert lp.search_file(b"caf\xe9.txt") == 4
    assert lp.search_file(b"d\xff/in") == 2
    assert lp.get_total_bytes() == 7
    with pytest.raises(UnicodeDecodeError):
        lp.get_files()
    bad = [i for i in range(3) if lp.get_file_size(i) != 1]
    for i in bad:
        with pytest.raises(UnicodeDecodeError):
            lp.get_file_name(i)


def test_non_utf8_root_as_bytes(tmp_path):
    root = make_tree(os.path.join(os.fsencode(tmp_path), b"r\xe9"), {"a": b"aa"})
    assert lp.populate_data(os.fsencode(root)) == 0
    assert records() == [("a", 2)]


def test_unreadable_directories_are_skipped(open_tmp):
    root = make_tree(
        os.path.join(open_tmp, "root"), {"seen": b"s", "locked/hidden": b"h", "open/f": b"ff"}
    )
    for d in (root, os.path.join(root, "open")):
        os.chmod(d, 0o755)
    os.chmod(os.path.join(root, "locked"), 0o000)
    other = make_tree(os.path.join(open_tmp, "noread"), {"f": b"x"})
    os.chmod(other, 0o311)  # searchable, not listable

    def scan():
        return [lp.populate_data(root), sorted(lp.get_files()), lp.populate_data(other), lp.get_file_count()]

    assert run_unprivileged(scan) == [0, ["open/f", "seen"], 0, 0]


@pytest.fixture(scope="module")
def chain_3000(tmp_path_factory):
    """3,000 levels: deeper than PATH_MAX as one path, and than the descriptor limit."""
    base = tmp_path_factory.mktemp("chain-3000")
    yield make_deep(str(base / "deep"), 3000)
    remove_tree_later(base)


def test_deep_tree_with_few_descriptors(chain_3000):
    status, expected = model_scan(os.fsencode(chain_3000))
    assert status == 0  # the model walks it too
    out = run_python(
        f"""
import hashlib, libpelmor as lp
print(lp.populate_data({chain_3000!r}), lp.get_file_count(), lp.get_total_bytes())
print(max(map(len, lp.get_files())))
print(hashlib.sha256(repr([(n.encode(), lp.get_file_size(i))
                           for i, n in enumerate(lp.get_files())]).encode()).hexdigest())
""",
        limits={"RLIMIT_NOFILE": 64},
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [
        "0",
        "3000",
        str(sum(i % 7 for i in range(3000))),
        str(len("d/" * 2999 + "f")),
        hashlib.sha256(repr(expected).encode()).hexdigest(),  # the model's records, in order
    ]


@pytest.fixture
def mounts():
    """Mounts made by a test, undone after it; skips where this process may not mount."""
    made = []

    def mount(*args):
        target = args[-1]
        out = subprocess.run(["mount", *args], capture_output=True, text=True)
        if out.returncode != 0:
            pytest.skip(f"cannot mount here: {out.stderr.strip()}")
        made.append(target)

    yield mount
    for target in reversed(made):
        subprocess.run(["umount", "-l", target], check=False)


@pytest.mark.parametrize("listing", ["typed", "untyped"])
def test_file_masked_by_a_device_is_passed_over(tmp_path, mounts, listing):
    """A regular file masked by /dev/null (as containers mask files) used to end the scan with
    -3 where the listing gives types, and to be passed over where it gives none."""
    root = tmp_path / "root"
    root.mkdir()
    if listing == "untyped":
        image = tmp_path / "ext2.img"
        made = subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-O", "^filetype", str(image), "4M"],
                              capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip(f"no mke2fs: {made.stderr.strip()}")
        mounts("-o", "loop", str(image), str(root))
    make_tree(root, {"a": b"1", "masked": b"22", "sub/c": b"333"})
    mounts("--bind", "/dev/null", str(root / "masked"))
    assert lp.populate_data(str(root)) == 0
    assert sorted(records()) == [("a", 1), ("sub/c", 3)]
    assert lp.search_file("masked") == -3


@pytest.mark.parametrize("listing", ["typed", "untyped"])
@pytest.mark.parametrize(
    "inside, status",
    [({"f": b"x"}, {"typed": -3, "untyped": -3}),
     ({"sub/g": b"y"}, {"typed": 0, "untyped": -3}),  # typed: the open is refused, and skipped
     ({}, {"typed": 0, "untyped": 0})],
    ids=["file", "directory", "nothing"],
)
def test_listable_unsearchable_directory_as_the_model_says(open_tmp, mounts, listing, inside,
                                                           status):
    """A directory that can be listed but not searched: its entries cannot be measured. Where
    the listing gives no types, even a subdirectory cannot be told from a file (the model raised
    PermissionError there)."""
    root = os.path.join(open_tmp, "root")
    os.mkdir(root)
    if listing == "untyped":
        image = os.path.join(open_tmp, "ext2.img")
        made = subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-O", "^filetype", image, "4M"],
                              capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip(f"no mke2fs: {made.stderr.strip()}")
        mounts("-o", "loop", image, root)
        os.rmdir(os.path.join(root, "lost+found"))
    make_tree(root, {"a": b"1", "shut": DIR, **{f"shut/{k}": v for k, v in inside.items()},
                     "z/b": b"22"})
    for d in (root, os.path.join(root, "z"), *(os.path.join(root, "shut", k.split("/")[0])
                                                for k in inside if "/" in k)):
        os.chmod(d, 0o755)
    os.chmod(os.path.join(root, "shut"), 0o444)

    def scan():
        got = lp.populate_data(root)
        model_status, model_records = model_scan(os.fsencode(root))
        return [[got, records()], [model_status, [[os.fsdecode(n), s] for n, s in model_records]]]

    got, model = run_unprivileged(scan)
    assert got == model
    assert got[0] == status[listing]


def test_root_below_a_working_directory_past_the_path_limit(tmp_path):
    """Every scan used to fail with -3 from a working directory deeper than PATH_MAX, because
    the root's absolute path was made up front; and a link below such a root, because its
    target was resolved through that path. Only a link that leads out of the root needs it."""
    out = run_python(
        f"""
import os, libpelmor as lp
os.chdir({str(tmp_path)!r})
for _ in range(24):  # about 6,000 bytes of path
    os.mkdir("d" * 250)
    os.chdir("d" * 250)
os.makedirs("sub/deeper")
for name, data in (("top", b"1"), ("sub/f", b"22"), ("sub/deeper/g", b"333")):
    with open(name, "wb") as f:
        f.write(data)
print(lp.populate_data("."), sorted(lp.get_files()))
print(lp.populate_data("sub"), sorted(lp.get_files()))
os.symlink("top", "link")
print(lp.populate_data("."), sorted(lp.get_files()))  # resolved from the root's descriptor
os.symlink("../" + os.path.basename(os.getcwd()) + "/top", "out-and-back")
print(lp.populate_data("."))  # leaves the root: named through its absolute path
"""
    )
    try:
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines() == [
            "0 ['sub/deeper/g', 'sub/f', 'top']",
            "0 ['deeper/g', 'f']",
            "0 ['sub/deeper/g', 'sub/f', 'top', 'top']",
            "-3",
        ]
    finally:
        remove_tree(tmp_path / ("d" * 250))
