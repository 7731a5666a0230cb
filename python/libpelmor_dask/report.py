"""The text of the apparent-size report, as examples/report.py prints it, from a Survey.

Importable without distributed: it needs only the survey's fields.
"""

from __future__ import annotations

import math
import os

STATUS = {
    -1: "does not exist",
    -2: "is not a directory",
    -3: "could not be read completely (file-system error)",
    -4: "could not be read completely (out of memory, or its worker processes died)",
}
UNITS = ("B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB")
OUTSIDE = "(outside the directory, through links)"
ROOT_FILES = "(files in the root)"
BAR = 14  # characters of the longest histogram bar
LOG_SPAN = 100  # counts that span this factor or more are drawn on a log scale


def shown(name):
    """A name as it can be printed: bytes that are not UTF-8 escaped."""
    return os.fsencode(name).decode("utf-8", "backslashreplace")


def human(size):
    """Size in binary units, e.g. 1536 -> '1.5 KiB'."""
    value, unit = float(size), 0
    while value >= 1024 and unit < len(UNITS) - 2:
        value, unit = value / 1024, unit + 1
    return f"{size} B" if unit == 0 else f"{value:.1f} {UNITS[unit]}"


def class_label(k):
    """The sizes of class k: '0 B', '1 B – 4 B', ... '1 KiB – 4 KiB', ..."""
    def floor(j):
        return "0 B" if j == 0 else f"{2 ** (2 * (j - 1) % 10)} {UNITS[2 * (j - 1) // 10]}"
    return floor(0) if k == 0 else f"{floor(k)} – {floor(k + 1)}"


def bar(value, peak, log):
    """At least one character for a value that is not 0, on a log scale from 1 when `log`."""
    if value <= 0:
        return ""
    share = math.log(value) / math.log(peak) if log and peak > 1 else value / peak
    return "█" * max(1, round(BAR * share))


def top_label(key):
    return ROOT_FILES if key == "" else OUTSIDE if key == ".." else shown(key) + "/"


def print_report(label, found, top):
    total = found.total_bytes
    print(label)
    print(f"  files  {found.file_count:,}")
    print(f"  total  {human(total)} ({total:,} bytes)")
    if not found.file_count:
        return
    print("\nlargest files")
    for name, size, records in found.largest_names:
        print(f"  {human(size):>10}  {shown(name)}" + (f"  ({records} records)" if records > 1 else ""))
    print("\ntop-level directories")
    tops = sorted(found.by_top.items(), key=lambda item: -item[1][1])[:top]
    for key, (_, size) in tops:
        print(f"  {human(size):>10}  {100 * size / total if total else 0:5.1f}%  {top_label(key)}")

    low, high = min(found.histogram), max(found.histogram)
    rows = [(k, *found.histogram.get(k, (0, 0))) for k in range(low, high + 1)]
    counts = [n for _, n, _ in rows if n]
    files_log = max(counts) >= LOG_SPAN * min(counts)
    files_peak = max(counts)
    bytes_peak = max(b for _, _, b in rows)
    width = max(len("files"), len(f"{files_peak:,}"))
    print("\nsize distribution" + (" (file counts on a log scale)" if files_log else ""))
    print(f"  {'from – below':>16}  {'files':>{width}}  {'':<{BAR}}  {'bytes':>10}  share")
    for k, n, b in rows:
        share = 100 * b / total if total else 0
        print(f"  {class_label(k):>16}  {n:>{width},}  {bar(n, files_peak, files_log):<{BAR}}"
              f"  {human(b):>10}  {share:4.1f}%  {bar(b, bytes_peak, False)}".rstrip())
