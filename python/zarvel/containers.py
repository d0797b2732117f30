"""Pictures inside archives and disk images, and inside folders of them.

A member is opened like any file by its compound name, CONTAINER+PATH:
zarvel.open("disk.d88+PICS/GIRL.MAG"); members nest
("disk.hdi+ARC/CG.LZH+A.MAG").
"""
import os
import warnings

from ._zarvel import identify_file, is_container, members


def walk(path):
    """Yields the name of each picture in a folder (its files, in name order,
    folders below it too), a container or a file, lazily and depth first; a
    picture inside an archive or disk image is named by its compound name.
    Damage a container shows and member names changed to stay inside it are
    warned about (UserWarning)."""
    path = os.fspath(path)
    if not os.path.isdir(path):
        yield from _walk_file(path)
        return
    for root, folders, files in os.walk(path):
        folders.sort()
        for name in sorted(files):
            yield from _walk_file(os.path.join(root, name))


def _walk_file(path):
    # A container first: an archive that stores a picture uncompressed may
    # also pass for the picture.
    if is_container(path):
        yield from _walk_container(path)
    elif identify_file(path):
        yield path


def _walk_container(path):
    listing, notes = members(path)
    for note in notes:
        warnings.warn(f"{path}: {note}", stacklevel=3)
    for _name, member, _size, folder in listing:
        if not folder:
            yield from _walk_file(member)
