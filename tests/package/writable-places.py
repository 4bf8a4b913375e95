#!/usr/bin/env python3
"""Prints, one a line, every place this process can write, as it is: each mount point and each
folder up to three levels below / (the kernel's /proc and /sys aside), tried by making a file in
it and removing it again, and each file named on the command line, opened for appending without
a write, and replaced by rename as programs replace such files (ldconfig its cache, the account
tools the accounts): exchanged with a copy made beside it, then exchanged back at once (so
nothing in it changes, and it keeps its name).
    writable-places.py [FILE...]"""
import ctypes
import os
import re
import shutil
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


AT_FDCWD = -100
RENAME_EXCHANGE = 2
renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]


def exchange(first, second):
    if renameat2(AT_FDCWD, os.fsencode(first), AT_FDCWD, os.fsencode(second), RENAME_EXCHANGE) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), second)


def file_replaceable(path):
    """A copy beside it (empty where it cannot be read) exchanged with it and back."""
    copy = os.path.join(os.path.dirname(path), PROBE)
    try:
        shutil.copyfile(path, copy)
    except OSError:
        try:
            os.close(os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600))
        except OSError:
            return False
    try:
        exchange(copy, path)
    except OSError:
        os.unlink(copy)
        return False
    # The file is at the copy's name now: back to its own, then the copy goes.
    exchange(copy, path)
    os.unlink(copy)
    return True


def file_writable(path):
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK))
    except OSError:
        return file_replaceable(path)
    return True


for place in sorted(set(mount_points()) | set(folders())):
    if folder_writable(place):
        print(place)
for place in sys.argv[1:]:
    if os.path.isfile(place) and file_writable(place):
        print(place)
