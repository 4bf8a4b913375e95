#!/usr/bin/env python3
"""Prints, one a line, every place this process can write, as it is: each mount point and each
folder up to three levels below / (the kernel's /proc and /sys aside), tried by making a file in
it and removing it again, and each file named on the command line, opened for appending without
a write (so nothing in it changes).
    writable-places.py [FILE...]"""
import os
import re
import sys

DEPTH = 3
PROBE = f".kelvo-writable-{os.getpid()}"


def kernel_interface(path):
    return any(path == top or path.startswith(top + "/") for top in ("/proc", "/sys"))


def mount_points():
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            point = re.sub(r"\\([0-7]{3})", lambda code: chr(int(code.group(1), 8)), line.split()[4])
            if not kernel_interface(point) and os.path.isdir(point) and not os.path.islink(point):
                yield point


def folders(top="/", depth=0):
    yield top
    if depth == DEPTH:
        return
    try:
        entries = list(os.scandir(top))
    except OSError:
        return
    for entry in entries:
        if entry.is_dir(follow_symlinks=False) and not kernel_interface(entry.path):
            yield from folders(entry.path, depth + 1)


def folder_writable(folder):
    path = os.path.join(folder, PROBE)
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600))
    except OSError:
        return False
    os.unlink(path)
    return True


def file_writable(path):
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK))
    except OSError:
        return False
    return True


for place in sorted(set(mount_points()) | set(folders())):
    if folder_writable(place):
        print(place)
for place in sys.argv[1:]:
    if os.path.isfile(place) and file_writable(place):
        print(place)
