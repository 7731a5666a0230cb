"""python -m pelmor: the command `pelmor`."""

from ._cli import run

if __name__ == "__main__":
    run()
