#!/usr/bin/python3
"""Touches most of the machine's free memory once, before a benchmark
measures: on these machines memory is set up lazily, and the first use of a
page costs several times writing it, so whichever side of a side by side
run went first would pay for the machine. Maps FRACTION (0.8) of the free
memory, writes a byte a page, unmaps it. Only free memory counts, so the
page cache stays; a fifth of the free memory is left for whatever else runs.

    /usr/bin/python3 bench/warm_memory.py      (a shell benchmark)
    warm_memory.warm()                         (a Python one)
Both print nothing; the shell form prints the bytes touched with -v.
"""
import mmap
import os
import subprocess
import sys

FRACTION = 0.8


def free_bytes():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemFree:"):
                return int(line.split()[1]) * 1024
    return 0


def touch(fraction=FRACTION):
    """The bytes touched, by this process."""
    page = mmap.PAGESIZE
    size = int(free_bytes() * fraction) // page * page
    if size <= 0:
        return 0
    memory = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    try:
        memory[::page] = b"\1" * (size // page)
    finally:
        memory.close()
    return size


def warm():
    """touch() in a process of its own: a program started later counts the
    peak memory its parent had at the fork in its own peak RSS, so the
    benchmark's process must never hold the touched memory itself."""
    subprocess.run([sys.executable, os.path.abspath(__file__)], check=True)


if __name__ == "__main__":
    touched = touch()
    if "-v" in sys.argv[1:]:
        print("warmed %d MiB" % (touched >> 20))
