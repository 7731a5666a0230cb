"""The report of a Survey: the count and the total, the largest files, the top-level directories
by size (or, deeper, a tree of the largest directories), and the histogram of files and bytes by
size class; also the histogram drawn to a PNG, SVG or PDF file. Every name goes through the one
escape."""

from __future__ import annotations

import importlib
import math
import warnings

from ._names import escaped

UNITS = ("B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB")
OUTSIDE = "(outside the directory, through links)"
ROOT_FILES = "(files in the root)"
BAR = 14  # characters of the longest histogram bar
LOG_SPAN = 100  # counts that span this factor or more are drawn on a log scale


def human(size):
    """Size in binary units, e.g. 1536 -> '1.5 KiB'."""
    value, unit = float(size), 0
    while value >= 1024 and unit < len(UNITS) - 1:
        value, unit = value / 1024, unit + 1
    return f"{size} B" if unit == 0 else f"{value:.1f} {UNITS[unit]}"


def class_floor_label(k):
    """The smallest size of class k as a round figure: 0 B, 1 B, 4 B, ... 1 KiB, 4 KiB, ..."""
    return "0 B" if k == 0 else f"{2 ** (2 * (k - 1) % 10)} {UNITS[2 * (k - 1) // 10]}"


def class_label(k):
    """The sizes of class k: '0 B', '1 B – 4 B', ... '1 KiB – 4 KiB', ..."""
    return "0 B" if k == 0 else f"{class_floor_label(k)} – {class_floor_label(k + 1)}"


def bar(value, peak, log):
    """At least one character for a value that is not 0, on a log scale from 1 when `log`."""
    if value <= 0:
        return ""
    share = math.log(value) / math.log(peak) if log and peak > 1 else value / peak
    return "█" * max(1, round(BAR * share))


def top_label(key):
    return ROOT_FILES if key == "" else OUTSIDE if key == ".." else escaped(key) + "/"


def groups_by_size(found):
    """The top-level groups, (key, (files, bytes)), the largest first; of equal sizes, the
    first in walk order first."""
    return sorted(found.by_top.items(), key=lambda item: -item[1][1])


def directory_tree(found, top):
    """The largest directories below the root as a tree: (level, name, bytes), each directory
    followed by its `top` largest subdirectories, the largest first (of equal sizes, the first in
    walk order first)."""
    children = {}
    for d in found.directories:
        if d.level > 0:
            parent = d.path.rpartition("/")[0] if d.level > 1 else "."
            children.setdefault(parent, []).append(d)
    lines = []
    stack = [(d, 1) for d in reversed(_largest(children.get(".", []), top))]
    while stack:
        d, level = stack.pop()
        lines.append((level, d.path.rpartition("/")[2], d.bytes))
        stack.extend((c, level + 1) for c in reversed(_largest(children.get(d.path, []), top)))
    return lines


def _largest(directories, top):
    return sorted(directories, key=lambda d: -d.bytes)[:top]


def rows(found):
    """(class, files, bytes) from the smallest size class to the largest, empty ones between."""
    if not found.histogram:
        return []
    low, high = min(found.histogram), max(found.histogram)
    return [(k, *found.histogram.get(k, (0, 0))) for k in range(low, high + 1)]


def log_scale(values):
    """True when the values that are not 0 span LOG_SPAN or more."""
    shown_values = [v for v in values if v > 0]
    return bool(shown_values) and max(shown_values) >= LOG_SPAN * min(shown_values)


def print_report(found, top, out):
    """The report of `found` on the text stream `out`, names escaped."""
    total = found.total_bytes

    def say(line: str) -> None:
        out.write(line + "\n")

    say(escaped(found.root))
    say(f"  files  {found.file_count:,}")
    say(f"  total  {human(total)} ({total:,} {'byte' if total == 1 else 'bytes'})")
    if not found.file_count:
        return
    say("\nlargest files")
    for name, size, records in found.largest_names:
        say(f"  {human(size):>10}  {escaped(name)}" + (f"  ({records} records)" if records > 1 else ""))
    depth = found.options.get("depth", 1)
    tree = directory_tree(found, top) if depth > 1 else []
    if tree:
        say(f"\nlargest directories (down to {depth} levels)")
        for level, name, size in tree:
            say(f"  {human(size):>10}  {100 * size / total if total else 0:5.1f}%  "
                f"{'  ' * (level - 1)}{escaped(name)}/")
    elif depth == 1 and found.by_top:  # a file as the root has none
        say("\ntop-level directories")
        for key, (_, size) in groups_by_size(found)[:top]:
            say(f"  {human(size):>10}  {100 * size / total if total else 0:5.1f}%  "
                f"{top_label(key)}")

    table = rows(found)
    files_log = log_scale(n for _, n, _ in table)
    files_peak = max(n for _, n, _ in table)
    bytes_peak = max(b for _, _, b in table)
    width = max(len("files"), len(f"{files_peak:,}"))
    say("\nsize distribution" + (" (file counts on a log scale)" if files_log else ""))
    say(f"  {'from – below':>16}  {'files':>{width}}  {'':<{BAR}}  {'bytes':>10}  share")
    for k, n, b in table:
        share = 100 * b / total if total else 0
        say(f"  {class_label(k):>16}  {n:>{width},}  {bar(n, files_peak, files_log):<{BAR}}"
            f"  {human(b):>10}  {share:4.1f}%  {bar(b, bytes_peak, False)}".rstrip())


PLOT_FORMATS = ("png", "svg", "pdf")  # by the file's suffix


def plot_format(path):
    """The format a plot is drawn in at `path`, by its suffix; None for a suffix of no format."""
    suffix = path.rpartition(".")[2].lower() if "." in path.rpartition("/")[2] else ""
    return suffix if suffix in PLOT_FORMATS else None


def plot(path, found):
    """Draw the histogram as bars of files and of bytes over the size classes, in the format
    that the suffix of `path` names: files on a log axis where their counts span LOG_SPAN or
    more, bytes on a linear one."""
    title = f"{escaped(found.root)}: {found.file_count:,} files, {human(found.total_bytes)}"
    importlib.import_module("matplotlib").use("Agg")  # draws to files only, needs no display
    plt = importlib.import_module("matplotlib.pyplot")
    with warnings.catch_warnings():  # a glyph that no font has is drawn as a box, unsaid
        warnings.simplefilter("ignore")
        _draw(plt, path, found, title)


def _draw(plt, path, found, title):

    table = rows(found)
    figure, (upper, lower) = plt.subplots(2, 1, sharex=True, figsize=(9, 6.5))
    positions = range(len(table))
    files = [n for _, n, _ in table]
    upper.bar(positions, files)
    upper.set_ylabel("files (log scale)" if log_scale(files) else "files")
    if log_scale(files):
        upper.set_yscale("log")
    lower.bar(positions, [float(b) for _, _, b in table], color="tab:orange")  # past 2**63 too
    lower.yaxis.set_major_formatter(lambda value, _: human(int(value)))
    lower.set_ylabel("bytes")
    lower.set_xticks(positions, [class_floor_label(k) for k, _, _ in table], rotation=45, ha="right")
    lower.set_xlabel("file size, from (each bar covers ×4)")
    upper.set_title(title, parse_math=False)  # a name's "$" is not TeX
    figure.tight_layout()
    figure.savefig(path, format=plot_format(path))
    plt.close(figure)
