#!/usr/bin/python3
"""Converts every picture under a folder tree to PNG with Dask workers.

    dask_convert.py SOURCE DEST [--workers N] [--scheduler ADDRESS]

Each picture becomes DEST/<same relative path>.png. Files that are not
pictures in any installed format, and special files (FIFOs, devices,
sockets), are listed and skipped; a picture that cannot be read or written
is listed as failed, and the exit status is then 1. Without --scheduler a local cluster of
N worker processes runs the work; with --scheduler tcp://host:8786 the same
bag runs on that cluster, whose workers need zarvel importable and SOURCE
and DEST on a shared file system.
"""
import argparse
import os
import stat
import sys

import dask.bag
from distributed import Client, LocalCluster


def files_under(root):
    """(relative path, None) for each regular file, (relative path, reason)
    for what is skipped without being opened: a FIFO would block the reader."""
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            try:
                regular = stat.S_ISREG(os.stat(path).st_mode)
            except OSError as e:
                yield relative, e.strerror
                continue
            yield relative, None if regular else "not a regular file"


def convert(relative, source, dest):
    """(relative path, outcome, reason): outcome "converted", "skipped" (not a
    picture in any installed format) or "failed"."""
    import numpy
    from PIL import Image

    import zarvel

    try:
        with open(os.path.join(source, relative), "rb") as f:
            data = f.read()
        if zarvel.identify(data) is None:
            return relative, "skipped", "not a picture in any installed format"
        picture = zarvel.open(data)
        out = os.path.join(dest, os.path.splitext(relative)[0] + ".png")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        Image.fromarray(numpy.ascontiguousarray(picture.to_rgb()), "RGB").save(out)
    except (zarvel.Error, OSError) as e:
        return relative, "failed", str(e)
    return relative, "converted", None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source")
    parser.add_argument("dest")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    args = parser.parse_args(argv)

    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    listed = sorted(files_under(args.source))
    results = [(name, "skipped", why) for name, why in listed if why]
    files = [name for name, why in listed if not why]
    with client:
        if files:
            bag = dask.bag.from_sequence(files, npartitions=max(1, min(len(files), 4 * args.workers)))
            results += bag.map(convert, args.source, args.dest).compute()
    counts = {"converted": 0, "skipped": 0, "failed": 0}
    for name, outcome, why in sorted(results):
        counts[outcome] += 1
        if why:
            print(f"dask_convert: {name}: {outcome}: {why}", file=sys.stderr)
    print(f"dask_convert: {counts['converted']} converted, {counts['skipped']} skipped, {counts['failed']} failed")
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
