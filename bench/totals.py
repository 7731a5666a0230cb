"""pelmor's file count and total against an independent count from find, exactly.

    python bench/totals.py [DIR ...] [--retries 2] [--keep]

For each directory (default: /usr, /etc, /var/lib and small trees built here, with hard links
in and out of the tree, symbolic links to files and directories in and out of it, dangling and
looping links, and sparse files) and each set of options, `pelmor DIR --json --quiet [OPTIONS]`
gives `file_count` and `total_bytes`, and `find DIR -type f -printf '%D:%i %s %b\\n'` (with
`find -L` for --follow-links) gives the model:

  (none), --disk-usage                each device:inode once; its size, or its blocks x 512
  --count-links [--disk-usage]        each line counted
  --follow-links [--disk-usage]       the lines of `find DIR -type f`, and of `stat -L` on
                                      each link find sees leading to a regular file
                                      (`-type l -xtype f`), each device:inode once: links
                                      to files followed, links to directories not entered,
                                      as pelmor's -L counts
  --follow-links [find -L, for scale]  `find -L`, each device:inode once, which also enters
                                      links to directories: shown, never a difference

Prints a table and exits 1 on any difference, or when find fails or pelmor prints no document.
pelmor's exit status is shown beside the result: with --follow-links a looping link is a
failure, as it is for du -L, and gives exit status 1 with the count of the rest. A difference
is measured again up to --retries times: files that change while they are counted (as in
/var/lib) can give one, and the table says when a row was equal only on a later try. The built
trees go in a temporary directory, removed at the end unless --keep.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

from survey import pelmor_command

# (pelmor's options, how find follows links: None, "all" (find -L) or "files" (only the links
# that lead to regular files, resolved with stat -L; links to directories are not entered)).
MODELS = [((), None), (("--disk-usage",), None), (("--count-links",), None),
          (("--count-links", "--disk-usage"), None), (("--follow-links",), "files"),
          (("--follow-links", "--disk-usage"), "files"), (("--follow-links",), "all")]
SYSTEM_DIRS = ["/usr", "/etc", "/var/lib"]
PRINTF = r"%D:%i %s %b\n"


def run_find(argv):
    """find's standard output; the loops it reports and leaves (as find -L does) are no
    failure, anything else it says is."""
    out = subprocess.run(argv, capture_output=True, text=True)
    errors = [line for line in out.stderr.splitlines()
              if "loop" not in line and "Too many levels of symbolic links" not in line]
    if out.returncode != 0 and (errors or not out.stderr):
        raise RuntimeError(f"find failed ({out.returncode}): {out.stderr.strip()[:500]}")
    return out.stdout


def find_lines(root, follow):
    """'device:inode size blocks' of each file find reaches, as pelmor would by `follow`."""
    if follow == "all":
        return run_find(["find", "-L", root, "-type", "f", "-printf", PRINTF]).splitlines()
    lines = run_find(["find", root, "-type", "f", "-printf", PRINTF]).splitlines()
    if follow == "files":
        lines += run_find(["find", root, "-type", "l", "-xtype", "f", "-exec", "stat", "-L",
                           "-c", "%d:%i %s %b", "{}", "+"]).splitlines()
    return lines


def find_model(root, options, follow):
    """(file count, total) as the options say pelmor counts them, from find's lines."""
    seen, count, total = set(), 0, 0
    each_link = "--count-links" in options
    for line in find_lines(root, follow):
        key, size, blocks = line.split()
        if not each_link:
            if key in seen:
                continue
            seen.add(key)
        count += 1
        total += int(blocks) * 512 if "--disk-usage" in options else int(size)
    return count, total


def pelmor_totals(pelmor, root, options):
    """(file count, total, exit status) of `pelmor root --json --quiet options`."""
    out = subprocess.run([pelmor, root, "--json", "--quiet", *options], capture_output=True)
    try:
        document = json.loads(out.stdout)
    except ValueError:
        raise RuntimeError(f"pelmor printed no document ({out.returncode}): "
                           f"{out.stderr.decode(errors='replace').strip()[:500]}") from None
    return document["file_count"], document["total_bytes"], out.returncode


# --- the built trees ------------------------------------------------------------------------


def write(path, size=0, data=b""):
    """A file of `data` followed by a hole to `size` bytes."""
    with open(path, "wb") as f:
        f.write(data)
        if size > len(data):
            f.truncate(size)


def build_hard_links(base):
    """Hard links in one directory, across directories, and to a file outside the tree."""
    root, outside = os.path.join(base, "hard-links"), os.path.join(base, "hard-links-outside")
    for d in (root, f"{root}/a", f"{root}/b/c", outside):
        os.makedirs(d)
    write(f"{root}/a/one", data=b"x" * 1000)
    os.link(f"{root}/a/one", f"{root}/a/one-again")
    os.link(f"{root}/a/one", f"{root}/b/c/one-deep")
    write(f"{root}/b/two", data=b"y" * 5000)
    os.link(f"{root}/b/two", f"{root}/two-at-root")
    write(f"{outside}/three", data=b"z" * 7000)
    os.link(f"{outside}/three", f"{root}/b/three-from-outside")
    write(f"{root}/empty")
    os.link(f"{root}/empty", f"{root}/a/empty-again")
    return root


def build_symlinks(base):
    """Links to files and directories in and out of the tree, dangling and looping links."""
    root, outside = os.path.join(base, "symlinks"), os.path.join(base, "symlinks-outside")
    for d in (root, f"{root}/dir", f"{root}/dir/sub", outside, f"{outside}/odir"):
        os.makedirs(d)
    write(f"{root}/dir/file", data=b"a" * 1234)
    write(f"{root}/dir/sub/deep", data=b"b" * 4321)
    write(f"{outside}/ofile", data=b"c" * 9999)
    write(f"{outside}/odir/inner", data=b"d" * 777)
    os.link(f"{root}/dir/file", f"{outside}/odir/file-hard-linked-in")
    os.symlink("dir/file", f"{root}/to-file-inside")
    os.symlink("../dir/file", f"{root}/dir/sub/to-file-inside-again")
    os.symlink(f"{root}/dir/sub/deep", f"{root}/absolute-to-file-inside")
    os.symlink(f"{outside}/ofile", f"{root}/to-file-outside")
    os.symlink("dir/sub", f"{root}/to-dir-inside")
    os.symlink(f"{outside}/odir", f"{root}/to-dir-outside")
    os.symlink("nowhere", f"{root}/dangling")
    os.symlink("self", f"{root}/self")
    os.symlink("..", f"{root}/dir/sub/up")
    os.symlink(root, f"{root}/dir/to-root")
    return root


def build_sparse(base):
    """Sparse files: a hole alone, data then a hole, a hole between data, and dense files."""
    root = os.path.join(base, "sparse")
    os.makedirs(f"{root}/d")
    write(f"{root}/hole-only", size=10 << 20)
    write(f"{root}/d/data-then-hole", size=3 << 20, data=os.urandom(70_000))
    with open(f"{root}/d/hole-between", "wb") as f:
        f.write(b"h" * 4096)
        f.seek(5 << 20)
        f.write(b"t" * 100)
    write(f"{root}/dense", data=os.urandom(123_457))
    write(f"{root}/d/tiny", data=b"1")
    os.link(f"{root}/hole-only", f"{root}/d/hole-linked")
    os.symlink("hole-only", f"{root}/to-hole")
    return root


BUILDERS = [build_hard_links, build_symlinks, build_sparse]


def compare(pelmor, root, options, follow, retries):
    """One row: the model's and pelmor's figures, and on which try they were equal (0: never)."""
    for attempt in range(1, retries + 2):
        model = find_model(root, options, follow)
        count, total, status = pelmor_totals(pelmor, root, options)
        if (count, total) == model:
            return model, (count, total, status), attempt
    return model, (count, total, status), 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dirs", nargs="*", help="directories to count (default: /usr, /etc, "
                    "/var/lib and the built trees)")
    ap.add_argument("--retries", type=int, default=2)
    ap.add_argument("--keep", action="store_true", help="keep the built trees")
    args = ap.parse_args()
    pelmor = pelmor_command()
    base = tempfile.mkdtemp(prefix="pelmor-totals-")
    try:
        roots = args.dirs or [*SYSTEM_DIRS, *(build(base) for build in BUILDERS)]
        header = (f"{'directory':<24} {'options':<44} {'find files':>10} {'pelmor':>10} "
                  f"{'find bytes':>16} {'pelmor':>16}  result")
        print(header)
        print("-" * len(header))
        bad = 0
        for root in roots:
            shown = f"(built) {os.path.relpath(root, base)}" if root.startswith(base) else root
            for options, follow in MODELS:
                label = " ".join(options) or "(defaults)"
                if follow == "all":
                    label += " [find -L, for scale]"
                try:
                    model, got, attempt = compare(pelmor, root, options, follow, args.retries)
                except RuntimeError as e:
                    bad += 1
                    print(f"{shown:<24} {label:<44} ERROR: {e}")
                    continue
                if attempt == 1:
                    result = "equal"
                elif attempt:
                    result = f"equal on try {attempt} (changed while counted?)"
                elif follow == "all":
                    result = "differs (find -L enters links to directories)"
                else:
                    bad += 1
                    result = "DIFFERENT"
                if got[2]:
                    result += f" (pelmor exit {got[2]})"
                print(f"{shown:<24} {label:<44} {model[0]:>10,} "
                      f"{got[0]:>10,} {model[1]:>16,} {got[1]:>16,}  {result}", flush=True)
        print(f"\n{bad} row(s) differ" if bad else "\nevery row equal")
    finally:
        if args.keep:
            print(f"(the built trees are kept in {base})")
        else:
            subprocess.run(["rm", "-rf", "--", base], check=True)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
