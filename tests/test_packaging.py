"""How the module fits a Python installation: stubs, type checking, wheel and sdist, versions."""

import ast
import glob
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

import pytest

import libpelmor as lp
from builders import symlink
from conftest import announce

REPO = pathlib.Path(__file__).resolve().parents[1]
STUB = pathlib.Path(lp.__file__).parent / "libpelmor-stubs" / "__init__.pyi"
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
# The manylinux wheel under test, set by .ci/wheels.sh; the suite then runs against it, installed.
MANYLINUX_WHEEL = os.environ.get("PELMOR_WHEEL")


def stub_functions():
    return [n for n in ast.parse(STUB.read_text()).body if isinstance(n, ast.FunctionDef)]


def runtime_parts(function):
    """(signature line, parameter names, text) of a module function's docstring."""
    line, text = function.__doc__.split("\n\n", 1)
    return line, re.findall(r"(\w+): ", line.partition("(")[2].rpartition(")")[0]), text


def literal_codes(annotation):
    """The integers of a typing.Literal[...] annotation; None for any other."""
    if isinstance(annotation, ast.Subscript) and ast.unparse(annotation.value) == "typing.Literal":
        return set(ast.literal_eval(annotation.slice))
    return None


def documented_codes(docstring):
    """The codes of a stub docstring's "Status codes:" section."""
    section = docstring.partition("\nStatus codes:\n")[2].partition("\n\n")[0]
    return {int(code) for code in re.findall(r"^ {4}\s*(-?\d+): ", section, re.MULTILINE)}


STUB_NAMES = [n for n in vars(lp) if not n.startswith("_")]  # the eleven, in definition order


def test_stubs_match_the_generated_signatures():
    functions = stub_functions()
    assert [f.name for f in functions] == STUB_NAMES
    for f in functions:
        assert not f.args.args and not f.args.kwonlyargs  # positional only, as the module
        params = "".join(f"{a.arg}: {ast.unparse(a.annotation)}, " for a in f.args.posonlyargs)
        params += "/" if params else ""
        # A status is an int at run time; the stub names its values.
        codes = literal_codes(f.returns)
        returns = "int" if codes else ast.unparse(f.returns)
        line, _, text = runtime_parts(getattr(lp, f.name))
        assert line == f"{f.name}({params}) -> {returns}"
        # What editors show: the module's own text, then the status codes and the exceptions.
        doc = ast.get_docstring(f)
        assert doc.startswith(text.rstrip("\n") + "\n\n") and doc != text, f.name
        assert codes is None or codes == documented_codes(doc), f.name


def mypy(tmp_path, source):
    """mypy's report on `source` as a user's module, with the installed stubs."""
    (tmp_path / "user.py").write_text(source)
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "c"), "user.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert "import-not-found" not in out.stdout and "import-untyped" not in out.stdout
    return out.stdout + out.stderr


GOOD = """
import pathlib
import libpelmor

status: int = libpelmor.populate_data(pathlib.Path("."))
libpelmor.populate_data("."), libpelmor.populate_data(b"."), libpelmor.populate_data(None)
count: int = libpelmor.get_file_count()
total: int = libpelmor.get_total_bytes()
libpelmor.sort_file_on_byte()
libpelmor.sort_file_on_name()
size: int = libpelmor.search_file("a.txt")
libpelmor.search_file(b"a.txt"), libpelmor.search_file(None)
largest: int = libpelmor.max_file()
lines: int = libpelmor.line_count(pathlib.Path("README.md"))
name: str = libpelmor.get_file_name(0)
first: int = libpelmor.get_file_size(0)
names: list[str] = libpelmor.get_files()
"""

BAD = """
import libpelmor

libpelmor.populate_data(3)
libpelmor.line_count(["a"])
libpelmor.get_file_name("0")
libpelmor.get_file_size(None)
libpelmor.get_file_name(1.5)
libpelmor.get_file_count(1)
wrong: str = libpelmor.max_file()
"""
# Each parameter by the module's name for it, as a keyword: refused by the module and by mypy.
KEYWORDS = [(f, name) for f in map(vars(lp).get, STUB_NAMES) for name in runtime_parts(f)[1]]
BAD += "".join(f"libpelmor.{f.__name__}({name}=0)\n" for f, name in KEYWORDS)


@pytest.mark.parametrize("source, errors", [(GOOD, 0), (BAD, 7 + 5)], ids=["correct", "wrong"])
def test_mypy_sees_the_stubs(tmp_path, source, errors):
    report = mypy(tmp_path, source)
    assert report.count(": error:") == errors, report
    if source is BAD:
        for f, name in KEYWORDS:
            assert f'Unexpected keyword argument "{name}" for "{f.__name__}"' in report
            with pytest.raises(TypeError, match="incompatible function arguments"):
                f(**{name: 0})


# A call for each status code that a stub lists, on paths of the tree below (a root whose walk
# meets a link loop among them). -4 needs exhausted memory: test_exhausted_memory has it.
STATUS_TREE = {"good/a": b"xyz", "loop/a": b"", "loop/ln": symlink("ln")}
STATUS_CASES = {
    "populate_data": {
        0: lambda p: lp.populate_data(p["good"]),
        -1: lambda p: lp.populate_data(p["missing"]),
        -2: lambda p: lp.populate_data(p["good/a"]),
        -3: lambda p: lp.populate_data(p["loop"]),
    },
    "search_file": {-3: lambda p: (lp.populate_data(p["good"]), lp.search_file("a.txt"))[1]},
    "max_file": {-1: lambda p: (lp.populate_data(p["missing"]), lp.max_file())[1]},
    "line_count": {-1: lambda p: lp.line_count(p["missing"])},
}


def test_stub_status_codes_are_the_module_s(tree, tmp_path):
    root = tree(STATUS_TREE)
    paths = {rel: os.path.join(root, rel) for rel in ("good", "good/a", "loop", "missing")}
    stubs = {f.name: documented_codes(ast.get_docstring(f)) for f in stub_functions()}
    assert {name for name, codes in stubs.items() if codes} == set(STATUS_CASES)
    for function, cases in STATUS_CASES.items():
        assert set(cases) | ({-4} if function == "populate_data" else set()) == stubs[function]
        for code, call in cases.items():
            assert call(paths) == code, (function, code)
    # mypy sees a scan's status as exactly these values.
    report = mypy(tmp_path, "import libpelmor\nreveal_type(libpelmor.populate_data('.'))\n")
    revealed = re.search(r'Revealed type is "(.*)"', report)[1]
    assert {int(c) for c in re.findall(r"Literal\[(-?\d+)\]", revealed)} == stubs["populate_data"]


@pytest.mark.skipif(UNDER_ASAN, reason="builds and runs an uninstrumented module")
def test_wheel_and_sdist(request, tmp_path):
    dist = tmp_path / "dist"
    announce(request, "building an sdist and a wheel from it (a minute or two) ...")
    # build makes the sdist, then the wheel from the unpacked sdist: the sdist must be complete.
    out = subprocess.run(
        [sys.executable, "-m", "build", "--outdir", str(dist), str(REPO)], capture_output=True, text=True
    )
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    (wheel,) = dist.glob("*.whl")
    (sdist,) = dist.glob("*.tar.gz")

    names = zipfile.ZipFile(wheel).namelist()
    module = [n for n in names if not n.startswith("libpelmor-0.1.0.dist-info/")]
    # The module, its stubs and the pure-Python package beside it, every file of it; nothing else.
    package = [f"pelmor/{p.name}" for p in (REPO / "python" / "pelmor").iterdir()
               if p.suffix in (".py", ".typed")]
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert sorted(module) == sorted(["libpelmor-stubs/__init__.pyi", "libpelmor" + suffix,
                                     "pelmor/_engine" + suffix, *package])
    meta = zipfile.ZipFile(wheel).read("libpelmor-0.1.0.dist-info/METADATA").decode()
    for field in ("Requires-Python: >=3.9", "Classifier: ", "Description-Content-Type: text/markdown"):
        assert field in meta
    assert any(n.startswith("libpelmor-0.1.0.dist-info/") and n.endswith("LICENSE") for n in names)
    assert "# libpelmor" in meta

    members = [m.split("/", 1)[1] for m in tarfile.open(sdist).getnames() if "/" in m]
    for needed in ("pyproject.toml", "CMakeLists.txt", "src/libpelmor.hpp", "src/module/module.cpp", "src/libpelmor.map", "src/_engine.map",
                   "python/libpelmor-stubs/__init__.pyi", "README.md", "LICENSE"):
        assert needed in members
    debris = [m for m in members if m.startswith(("build/", "dist/", ".hypothesis/", ".git/")) or m.endswith((".so", ".pyc"))]
    assert debris == []

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    py = str(venv / "bin" / "python")
    out = subprocess.run([py, "-m", "pip", "install", "-q", str(sdist)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr[-3000:]
    check = subprocess.run(
        [py, "-c", f"import libpelmor; print(libpelmor.populate_data({str(REPO / 'src')!r}), libpelmor.line_count({str(REPO / 'LICENSE')!r}))"],
        capture_output=True, text=True, cwd=tmp_path,
    )
    assert check.stdout.split() == ["0", "21"], check.stderr


def glibc_version(text):
    """(2, 17) from manylinux_2_17_x86_64 or GLIBC_2.17, (2, 3) from GLIBC_2.3.2; else None."""
    m = re.fullmatch(r"(?:manylinux_|GLIBC_)(\d+)[._](\d+)(?:_x86_64|\.\d+)?", text)
    return (int(m[1]), int(m[2])) if m else None


@pytest.mark.skipif(not MANYLINUX_WHEEL, reason="PELMOR_WHEEL names no manylinux wheel (.ci/wheels.sh sets it)")
def test_manylinux_wheel():
    wheel = pathlib.Path(MANYLINUX_WHEEL)
    with zipfile.ZipFile(wheel) as z:
        module = z.read("libpelmor" + sysconfig.get_config_var("EXT_SUFFIX"))
        meta = z.read("libpelmor-0.1.0.dist-info/WHEEL").decode()
    # The suite runs against this wheel's module, not a build in the tree.
    assert pathlib.Path(lp.__file__).read_bytes() == module, f"{lp.__file__} is not from {wheel.name}"

    # This interpreter's tags and glibc 2.17 (with its manylinux2014 alias), in the file name and
    # in the metadata alike.
    python = "cp%d%d" % sys.version_info[:2]
    abi = python + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
    expected = {f"{python}-{abi}-manylinux_2_17_x86_64", f"{python}-{abi}-manylinux2014_x86_64"}
    _, _, py_tag, abi_tag, platforms = wheel.name[: -len(".whl")].split("-")
    assert {f"{py_tag}-{abi_tag}-{p}" for p in platforms.split(".")} == expected
    assert {line.split(": ", 1)[1] for line in meta.splitlines() if line.startswith("Tag: ")} == expected

    # auditwheel finds no symbol newer than glibc 2.17 and no library outside the policy.
    out = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)], capture_output=True, text=True)
    verdict = re.search(r'following platform tag: "([^"]+)"', " ".join(out.stdout.split()))
    assert verdict and (glibc_version(verdict[1]) or (99, 0)) <= (2, 17), out.stdout + out.stderr

    # auditwheel reads only versioned symbols. An unversioned one from outside the interpreter is
    # a function that glibc 2.17 lacks: there the import fails with "undefined symbol".
    out = subprocess.run(["nm", "-D", "--undefined-only", lp.__file__], capture_output=True, text=True, check=True)
    unversioned, too_new = [], []
    for kind, symbol in (line.split()[-2:] for line in out.stdout.splitlines()):
        name, _, version = symbol.partition("@")
        if kind != "U" or name.startswith(("Py", "_Py")):
            continue
        if not version:
            unversioned.append(name)
        elif (glibc_version(version.lstrip("@")) or (0, 0)) > (2, 17):
            too_new.append(symbol)
    assert unversioned == [] and too_new == []


def other_interpreters():
    here = sys.version_info[:2]
    found = {}
    for py in sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/*/bin/python3"))) + ["/usr/bin/python3"]:
        if not os.access(py, os.X_OK):
            continue
        out = subprocess.run([py, "-c", "import sys; print(*sys.version_info[:2])"], capture_output=True, text=True)
        version = tuple(map(int, out.stdout.split() or [0, 0]))
        if out.returncode == 0 and version >= (3, 9) and version != here:
            found.setdefault(version, py)
    return list(found.values())


PROBE = """
import json, os, sys
if sys.argv[1] == "lazy":
    sys.setdlopenflags(os.RTLD_LAZY)
try:
    import libpelmor
    error = None
except ImportError as e:
    error = str(e)
print(json.dumps([error, sys.version]))
"""


def test_module_refuses_another_interpreter(tmp_path):
    others = other_interpreters()
    if not others:
        pytest.skip("no CPython of another version on this machine")
    shutil.copy(lp.__file__, tmp_path / "libpelmor.so")
    built = "%d.%d" % sys.version_info[:2]
    for py in others:
        for binding in ("now", "lazy"):
            out = subprocess.run([py, "-c", PROBE, binding], cwd=tmp_path, capture_output=True, text=True)
            error, version = json.loads(out.stdout)
            gate = f"Python version mismatch: module was compiled for Python {built}, but the interpreter version is incompatible: {version}."
            if binding == "lazy":
                assert error == gate
            else:
                # Where that CPython lacks a function the module calls, the loader refuses it
                # before the gate can run.
                assert error == gate or "undefined symbol" in error, error


def test_the_command_tells_the_installed_version():
    """The version the build gives the engine is the distribution's, as its metadata has it."""
    from importlib import metadata

    import pelmor

    assert pelmor.__version__ == metadata.version("libpelmor")
