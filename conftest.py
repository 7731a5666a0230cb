"""The README's examples run as doctests, in a directory holding the tree they describe."""

import pytest
from _pytest.doctest import DoctestItem

README_TREE = {"README": b"hello\n", "src/main.c": b"int main();\n", "src/util.h": b"{}"}


@pytest.fixture(autouse=True)
def _readme_tree(request, tmp_path, monkeypatch):
    if not isinstance(request.node, DoctestItem):
        return
    for rel, data in README_TREE.items():
        path = tmp_path / "project" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    monkeypatch.chdir(tmp_path)
