"""Disk-usage report over a directory: file count, total and largest size, the ten largest files.

    python3 examples/report.py [DIRECTORY]     (default: the current directory)
"""

import sys

import libpelmor

STATUS = {
    -1: "does not exist",
    -2: "is not a directory",
    -3: "could not be read completely (file-system error)",
    -4: "could not be read completely (out of memory)",
}


def human(size):
    """Size in binary units, e.g. 1536 -> '1.5 KiB'."""
    value = float(size)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if value < 1024 or unit == "PiB":
            return f"{size} B" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024


def name_at(index):
    try:
        return libpelmor.get_file_name(index)
    except UnicodeDecodeError:
        return "<name that is not UTF-8>"


def main(argv):
    root = argv[1] if len(argv) > 1 else "."
    status = libpelmor.populate_data(root)
    if status != 0:
        print(f"{root}: {STATUS.get(status, f'failed with status {status}')}", file=sys.stderr)
        if status in (-1, -2):
            return 1
        print("partial results follow", file=sys.stderr)
    count = libpelmor.get_file_count()
    print(f"{root}: {count} files, {human(libpelmor.get_total_bytes())} in all")
    if count == 0:
        return 0 if status == 0 else 1
    print(f"largest: {human(libpelmor.max_file())}")
    print()
    print("ten largest files:")
    libpelmor.sort_file_on_byte()
    for index in range(count - 1, max(count - 11, -1), -1):
        print(f"  {human(libpelmor.get_file_size(index)):>12}  {name_at(index)}")
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
