"""Old Japanese personal-computer pictures (MAKI, MAG, PIC, PIC2) and the
other zarvel formats, read and written through the zarvel MMIO host.

    import zarvel
    info = zarvel.peek("testcard.mki")     # header only: size, bit count, texts
    pic = zarvel.open("testcard.mki")      # path, or bytes
    pic.width, pic.height, pic.bit_count, pic.palette
    pic.pixels                             # NumPy: (H, W) indices or (H, W, 3) RGB
    pic.texts, pic.notes                   # [(key, str)], damage notes [str]
    zarvel.save(pic, "testcard.mag", Comment="hello")
    zarvel.save(rgb_array, "photo.mag", texts={"Author": "me"})  # 256 colours
    zarvel.open("disk.d88+PICS/GIRL.MAG")  # a picture inside a disk image or archive
    for name in zarvel.walk("disks/"):     # every picture in folders and containers
        ...
"""
from ._zarvel import (Error, Info, Picture, encode, formats, identify, identify_file, is_container, members, open,
                      over_limit, peek, save, viewer_limit)
from .containers import walk

__all__ = ["Error", "Info", "Picture", "encode", "formats", "identify", "identify_file", "is_container", "members",
           "open", "over_limit", "peek", "save", "viewer_limit", "walk"]
