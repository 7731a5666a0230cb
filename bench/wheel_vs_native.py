"""The manylinux wheel against the native build: the scan and the line counter, one interpreter.

    python3 bench/wheel_vs_native.py [--wheel WHL] [--native WHL] [--files 200000] [--dirs 2000]
                                     [--mib 1024] [--runs 11] [--cache-dir /tmp/pelmor-bench]

The manylinux wheel comes from .ci/wheels.sh (Zig's clang, glibc 2.17, a static libc++); by
default the one in dist/ for this interpreter. The native one is built here by `pip wheel` with
the machine's own compiler and C++ library, unless --native names a wheel. Each module is unpacked
into a directory of its own and imported from there. The tree and the text file are the other
benchmarks' (same cache directory and builders). Whole processes are timed, alternating round by
round, page cache warm; the tables give medians and the ratio of each to the native build.
"""

import argparse
import glob
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

from common import alternate, print_machine, report
from lines import build_file
from scan import build_tree, tree_root

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")

# Imports the module from DIR only (checked), then runs the measured call.
PROGRAM = """
import sys
sys.path.insert(0, {dir!r})
import libpelmor
assert libpelmor.__file__.startswith({dir!r}), libpelmor.__file__
{call}
"""


def this_abi():
    tag = "cp%d%d" % sys.version_info[:2]
    return f"{tag}-{tag}{'t' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''}"


def native_wheel(out):
    """Build the native wheel as a user's `pip wheel .` would, in a build directory of its own."""
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "-w", out, REPO,
         f"--config-settings=build-dir={os.path.join(out, 'build')}"],
        check=True,
    )
    (wheel,) = glob.glob(os.path.join(out, "libpelmor-*.whl"))
    return wheel


def unpack(wheel, into):
    """The module file of `wheel`, alone in the directory `into`."""
    os.makedirs(into)
    with zipfile.ZipFile(wheel) as z:
        z.extract("libpelmor" + SUFFIX, into)
    return into


def run(directory, call):
    out = subprocess.run([sys.executable, "-c", PROGRAM.format(dir=directory, call=f"print({call})")],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--wheel", help="the manylinux wheel (default: this interpreter's in dist/)")
    ap.add_argument("--native", help="a native wheel (default: built here with pip wheel)")
    ap.add_argument("--files", type=int, default=200_000)
    ap.add_argument("--dirs", type=int, default=2_000)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("--cache-dir", default="/tmp/pelmor-bench")
    args = ap.parse_args()

    manylinux = args.wheel
    if not manylinux:
        found = sorted(glob.glob(os.path.join(REPO, "dist", f"libpelmor-*-{this_abi()}-*manylinux*.whl")))
        if not found:
            raise SystemExit(f"no {this_abi()} manylinux wheel in dist/: run .ci/wheels.sh or pass --wheel")
        manylinux = found[-1]

    os.makedirs(args.cache_dir, exist_ok=True)
    tree = tree_root(args.cache_dir, args.files, args.dirs)
    text = os.path.join(args.cache_dir, f"lines-{args.mib}m.txt")
    with tempfile.TemporaryDirectory(prefix="pelmor-wheel-bench-") as tmp:
        native = args.native or native_wheel(os.path.join(tmp, "native"))
        dirs = {"manylinux": unpack(manylinux, os.path.join(tmp, "manylinux-module")),
                "native": unpack(native, os.path.join(tmp, "native-module"))}
        print_machine([args.cache_dir])
        print(f"manylinux: {os.path.basename(manylinux)}")
        print(f"native:    {os.path.basename(native)}")

        build_tree(tree, args.files, args.dirs)
        build_file(text, args.mib)
        print(f"tree: {args.files} files in {args.dirs} directories, {tree}; text: {args.mib} MiB, {text}")
        subprocess.run(["cat", text], stdout=subprocess.DEVNULL, check=True)  # warm the cache

        # Both builds must agree before their times mean anything.
        checks = {
            "scan": f"libpelmor.populate_data({tree!r}), libpelmor.get_file_count(), libpelmor.get_total_bytes()",
            "lines": f"libpelmor.line_count({text!r})",
        }
        for what, call in checks.items():
            results = {build: run(d, call) for build, d in dirs.items()}
            assert len(set(results.values())) == 1, f"{what}: the builds disagree: {results}"

        tasks = {
            "scan": f"libpelmor.populate_data({tree!r})",
            "lines": f"libpelmor.line_count({text!r})",
            "import": "pass",
        }
        medians = {}
        for task, call in tasks.items():
            commands = {f"{task}, {build}": [sys.executable, "-c", PROGRAM.format(dir=d, call=call)]
                        for build, d in dirs.items()}
            times = alternate(commands, args.runs)
            print()
            report(times, f"{task}, native")
            medians[task] = {build: statistics.median(times[f"{task}, {build}"]) for build in dirs}

        print()
        print("less the import (interpreter start and module load):")
        for task in ("scan", "lines"):
            work = {b: medians[task][b] - medians["import"][b] for b in dirs}
            print(f"  {task:<6} manylinux {work['manylinux'] * 1000:7.1f}ms  native {work['native'] * 1000:7.1f}ms"
                  f"  ratio {work['manylinux'] / work['native']:.3f}")


if __name__ == "__main__":
    main()
