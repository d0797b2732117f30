#!/usr/bin/python3
"""Converts every picture under a folder tree to PNG with Dask workers.

    dask_convert.py SOURCE DEST [--workers N] [--scheduler ADDRESS]

Each file zarvel can open becomes DEST/<same relative path>.png; files it
cannot open are listed and skipped. Without --scheduler a local cluster of
N worker processes runs the work; with --scheduler tcp://host:8786 the same
bag runs on that cluster, whose workers need zarvel importable and SOURCE
and DEST on a shared file system.
"""
import argparse
import os
import sys

import dask.bag
from distributed import Client, LocalCluster


def pictures_under(root):
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            yield os.path.relpath(os.path.join(folder, name), root)


def convert(relative, source, dest):
    """(relative path, None) when converted, (relative path, reason) when not."""
    import numpy
    from PIL import Image

    import zarvel

    try:
        picture = zarvel.open(os.path.join(source, relative))
    except zarvel.Error as e:
        return relative, str(e)
    out = os.path.join(dest, os.path.splitext(relative)[0] + ".png")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    Image.fromarray(numpy.ascontiguousarray(picture.to_rgb()), "RGB").save(out)
    return relative, None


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
    with client:
        files = sorted(pictures_under(args.source))
        bag = dask.bag.from_sequence(files, npartitions=max(1, min(len(files), 4 * args.workers)))
        results = bag.map(convert, args.source, args.dest).compute()
    skipped = [(name, why) for name, why in results if why]
    for name, why in skipped:
        print(f"dask_convert: {name}: skipped: {why}", file=sys.stderr)
    print(f"dask_convert: {len(results) - len(skipped)} converted, {len(skipped)} skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
