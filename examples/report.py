"""Apparent-size report over a directory tree: files, total size, the largest files, the
top-level directories by size and a histogram of the files and the bytes by size class.

    python3 examples/report.py [DIRECTORY] [--top N] [--plot FILE.png]    (default: .)

Sizes are apparent sizes (what `ls -l` shows, not the blocks a file takes on disk), and they are
the module's records: a link to a file is recorded again under its target's name, and each hard
link of a file is recorded at full size. A name recorded more than once is listed once among the
largest files, with its number of records. Files reached through links to outside the directory
(names starting with "../") are grouped under one label among the top-level directories.

While a scan takes longer than half a second, a line on standard error shows the time so far,
when standard error is a terminal: progress is a diagnostic, so `report.py /usr > usr.txt` still
shows it and `2>/dev/null` silences it. --plot also draws the histogram to a PNG file; it needs
matplotlib (pip install matplotlib), which nothing else here uses.

Exit status: 0 when the walk completed, also when it skipped directories closed to the caller;
1 when the directory is missing or is not a directory, when a file-system error or exhausted
memory ended the walk early (the report of what it found then still follows), when the plot
cannot be written or when standard output is closed early; 2 for a usage error or --plot without
matplotlib; 130 on Ctrl-C.
"""

import argparse
import collections
import math
import os
import sys
import threading
import time

import libpelmor

STATUS = {
    -1: "does not exist",
    -2: "is not a directory",
    -3: "could not be read completely (file-system error)",
    -4: "could not be read completely (out of memory)",
}
UNITS = ("B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB")
NOT_UTF8 = "<name that is not UTF-8>"
OUTSIDE = "(outside the directory, through links)"  # names starting with "../"
BAR = 14  # characters of the longest histogram bar
LOG_SPAN = 100  # values that span this factor or more are drawn on a log scale
ERASE = "\x1b[K"  # erases a terminal line from the cursor on (also an echoed ^C)


def human(size):
    """Size in binary units, e.g. 1536 -> '1.5 KiB'."""
    value = float(size)
    for unit in UNITS[:-1]:
        if value < 1024 or unit == "PiB":
            return f"{size} B" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024


def tick(label, done):
    """Keep a live line with the time so far until `done` is set, from half a second on; then
    clear it."""
    started, shown = time.monotonic(), False
    while not done.wait(0.1):
        elapsed = time.monotonic() - started
        if elapsed >= 0.5:
            width = os.get_terminal_size(sys.stderr.fileno()).columns or 80
            line = f"scanning {label} … {elapsed:.1f} s"[: width - 1]  # a wrapped line stays
            sys.stderr.write(f"\r{line}{ERASE}")
            sys.stderr.flush()
            shown = True
    if shown:
        sys.stderr.write(f"\r{ERASE}")
        sys.stderr.flush()


def scan(root, label):
    """libpelmor.populate_data(root), with a live line on a terminal; returns the status.

    The module lets go of the GIL during the walk, so a thread can rewrite the line meanwhile, and
    looks for signals as it walks: Ctrl-C ends the walk and raises KeyboardInterrupt here."""
    done = threading.Event()
    ticker = threading.Thread(target=tick, args=(label, done), daemon=True)  # never holds exit
    if sys.stderr.isatty():
        ticker.start()
    try:
        return libpelmor.populate_data(root)
    finally:
        done.set()
        if ticker.is_alive():
            ticker.join()  # the line is cleared before anything else is written


def all_names(count):
    """Every name in the store's order, None for a name that is not UTF-8."""
    try:
        return libpelmor.get_files()
    except UnicodeDecodeError:  # one such name fails the whole list: take them one by one
        names = []
        for index in range(count):
            try:
                names.append(libpelmor.get_file_name(index))
            except UnicodeDecodeError:
                names.append(None)
        return names


def bucket(size):
    """Histogram row of a size: 0 for empty files, k for 4**(k-1) <= size < 4**k."""
    return (size.bit_length() + 1) // 2


def bound(k):
    """Lower bound of row k as a round figure: 0 B, 1 B, 4 B, ... 256 B, 1 KiB, 4 KiB, ..."""
    if k == 0:
        return "0 B"
    exponent = 2 * (k - 1)  # 4**(k-1) == 2**exponent
    return f"{2 ** (exponent % 10)} {UNITS[exponent // 10]}"


def log_scale(values):
    """True when the values that are not 0 span LOG_SPAN or more: a linear scale would hide the
    small ones."""
    shown = [v for v in values if v > 0]
    return bool(shown) and max(shown) >= LOG_SPAN * min(shown)


def bar(value, peak, log):
    """A histogram bar of `value` against the largest, `peak`: at least one character for a value
    that is not 0, on a log scale from 1 when `log`."""
    if value <= 0:
        return ""
    share = math.log(value) / math.log(peak) if log and peak > 1 else value / peak
    return "█" * max(1, round(BAR * share))


def histogram(sizes):
    """Rows (row, files, bytes) from the smallest size class to the largest."""
    files, volume = collections.Counter(), collections.Counter()
    for size in sizes:
        files[bucket(size)] += 1
        volume[bucket(size)] += size
    return [(k, files[k], volume[k]) for k in range(min(files), max(files) + 1)]


def plot(path, rows, title):
    """Draw the histogram rows as bars of files and of bytes over the size classes, to PNG: files
    on a log axis where their counts span LOG_SPAN or more, bytes on a linear one."""
    import matplotlib.pyplot as plt  # the Agg backend was chosen in main()

    figure, (top, below) = plt.subplots(2, 1, sharex=True, figsize=(9, 6.5))
    positions = range(len(rows))
    files = [n for _, n, _ in rows]
    top.bar(positions, files)
    if log_scale(files):
        top.set_yscale("log")
        top.set_ylabel("files (log scale)")
    else:
        top.set_ylabel("files")
    below.bar(positions, [b for _, _, b in rows], color="tab:orange")
    below.yaxis.set_major_formatter(lambda value, _: human(int(value)))
    below.set_ylabel("bytes")
    below.set_xticks(positions, [bound(k) for k, _, _ in rows], rotation=45, ha="right")
    below.set_xlabel("file size, from (each bar covers ×4)")
    top.set_title(title)
    figure.tight_layout()
    figure.savefig(path, format="png")
    plt.close(figure)


def largest(names, sizes, top):
    """The `top` largest files as (size, name, records), from the largest; the records of one name
    (links to one file) once. `names` and `sizes` are in ascending order of size."""
    records = collections.Counter(names)
    found, seen = [], set()
    for index in range(len(names) - 1, -1, -1):
        name = names[index]
        if name is None:  # names that are not UTF-8 cannot be told apart: each on its own
            found.append((sizes[index], NOT_UTF8, 1))
        elif name not in seen:
            seen.add(name)
            found.append((sizes[index], name, records[name]))
        if len(found) == top:
            break
    return found


def top_level(name):
    """The group of a name among the top-level directories."""
    if name is None:
        return "(names that are not UTF-8)"
    if name.startswith("../"):
        return OUTSIDE
    return name.split("/")[0] + "/" if "/" in name else "(files in the root)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("directory", nargs="?", default=".", help="the tree to survey (default: .)")
    parser.add_argument("--top", type=int, default=10, metavar="N",
                        help="how many of the largest files and directories to list (default: 10)")
    parser.add_argument("--plot", metavar="FILE.png", help="draw the size histogram to this file")
    args = parser.parse_args()
    if args.top < 1:
        parser.error("--top must be at least 1")
    if args.plot:  # checked before the scan, which may take long
        try:
            import matplotlib
        except ImportError:
            print("--plot needs matplotlib: pip install matplotlib", file=sys.stderr)
            return 2
        matplotlib.use("Agg")  # draws to files only, needs no display

    root = os.fsencode(args.directory)  # bytes: any name the command line can carry
    label = root.decode("utf-8", "replace")
    status = scan(root, label)
    if status != 0:
        print(f"{label}: {STATUS.get(status, f'failed with status {status}')}", file=sys.stderr)
        if status in (-1, -2):
            return 1
        print("warning: partial results follow", file=sys.stderr)

    count, total = libpelmor.get_file_count(), libpelmor.get_total_bytes()
    libpelmor.sort_file_on_byte()  # ascending: the largest come last
    names = all_names(count)
    sizes = [libpelmor.get_file_size(index) for index in range(count)]
    print(label)
    print(f"  files  {count:,}")
    print(f"  total  {human(total)} ({total:,} bytes)")

    rows = []
    if count:
        print("\nlargest files")
        for size, name, records in largest(names, sizes, args.top):
            print(f"  {human(size):>10}  {name}" + (f"  ({records} records)" if records > 1 else ""))

        tops = collections.Counter()  # bytes by top-level directory
        for name, size in zip(names, sizes):
            tops[top_level(name)] += size
        print("\ntop-level directories")
        for key, size in tops.most_common(args.top):
            print(f"  {human(size):>10}  {100 * size / total if total else 0:5.1f}%  {key}")

        rows = histogram(sizes)
        files_log = log_scale(n for _, n, _ in rows)
        files_peak = max(n for _, n, _ in rows)
        bytes_peak = max(b for _, _, b in rows)
        width = max(len("files"), len(f"{files_peak:,}"))
        print("\nsize distribution" + (" (file counts on a log scale)" if files_log else ""))
        print(f"  {'from – below':>16}  {'files':>{width}}  {'':<{BAR}}  {'bytes':>10}  share")
        for k, n, b in rows:
            sizes_label = bound(k) if k == 0 else f"{bound(k)} – {bound(k + 1)}"
            share = 100 * b / total if total else 0
            print(f"  {sizes_label:>16}  {n:>{width},}  {bar(n, files_peak, files_log):<{BAR}}"
                  f"  {human(b):>10}  {share:4.1f}%  {bar(b, bytes_peak, False)}".rstrip())

    if args.plot:
        try:
            plot(args.plot, rows, f"{label}: {count:,} files, {human(total)}")
        except OSError as error:
            print(f"--plot: {error}", file=sys.stderr)
            return 1
        print(f"\nhistogram drawn to {args.plot}")
    return 0 if status == 0 else 1


if __name__ == "__main__":
    try:
        code = main()
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        code = 130
    except BrokenPipeError:  # the reader went away (report.py | head): stop quietly
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        code = 1
    sys.exit(code)
