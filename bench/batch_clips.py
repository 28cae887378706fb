#!/usr/bin/python3
"""The clips of a batch benchmark (bench/batch.sh), told apart by inode: the
tool replaces a file by a new one and keeps its dates, so a clip is done when
its name leads to another inode.

  batch_clips.py snapshot FOLDER LIST   every *.mp4 of FOLDER, sorted, as
                                        "inode name" lines in LIST
  batch_clips.py watch FOLDER LIST OUT  writes "half" to OUT once half the
                                        clips of LIST are replaced, "all" once
                                        every one is; looks 4 times a second
  batch_clips.py account FOLDER LIST    one line: the files in FOLDER, the
                                        clips replaced, those moov first and
                                        those mdat first, the names not in
                                        LIST; then each such name
"""
import os
import struct
import sys
import time


def snapshot(folder, listing):
    names = sorted(name for name in os.listdir(folder) if name.endswith(".mp4"))
    with open(listing, "w") as out:
        for name in names:
            out.write(f"{os.stat(os.path.join(folder, name)).st_ino} {name}\n")


def read_listing(listing):
    with open(listing) as lines:
        return [(int(inode), name) for inode, name in (line.rstrip("\n").split(" ", 1) for line in lines)]


def replaced(folder, inode, name):
    try:
        return os.stat(os.path.join(folder, name)).st_ino != inode
    except FileNotFoundError:
        return False


def watch(folder, listing, out):
    # Polled while a contender runs: each poll looks at the pending clips in
    # order and stops at the first run of untouched ones, so that it costs a
    # few stat calls whatever order the clips are taken in.
    pending = read_listing(listing)
    half = (len(pending) + 1) // 2
    done = 0
    said_half = False
    with open(out, "w", buffering=1) as report:
        while pending:
            still, untouched_in_a_row = [], 0
            for at, (inode, name) in enumerate(pending):
                if untouched_in_a_row >= 64:
                    still.extend(pending[at:])
                    break
                if replaced(folder, inode, name):
                    done += 1
                    untouched_in_a_row = 0
                else:
                    still.append((inode, name))
                    untouched_in_a_row += 1
            pending = still
            if not said_half and done >= half:
                report.write("half\n")
                said_half = True
            if pending:
                time.sleep(0.25)
        report.write("all\n")


def layout(path):
    with open(path, "rb") as clip:
        while header := clip.read(8):
            size, kind = struct.unpack(">I4s", header)
            if kind in (b"moov", b"mdat"):
                return kind
            if size < 8:
                return None
            clip.seek(size - 8, 1)
    return None


def account(folder, listing):
    listed = read_listing(listing)
    names = {name for _, name in listed}
    present = os.listdir(folder)
    new = sum(replaced(folder, inode, name) for inode, name in listed)
    layouts = [layout(os.path.join(folder, name)) for _, name in listed if os.path.exists(os.path.join(folder, name))]
    others = sorted(name for name in present if name not in names)
    print(f"files {len(present)} replaced {new} moov_first {layouts.count(b'moov')} "
          f"mdat_first {layouts.count(b'mdat')} others {len(others)}")
    for name in others:
        print(name)


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"snapshot": snapshot, "watch": watch, "account": account}[command](*args)
