"""Pillow plug-in: importing this module lets Image.open read the pictures
of every installed zarvel format that the desktop plug-ins offer (MAKI, MAG,
PIC, PIC2: not JPEG and PNG, which Pillow reads itself) and Image.save write
those that zarvel writes (MAG, PIC2), all through zarvel.

    import zarvel.pillow
    from PIL import Image
    Image.open("testcard-mag.mag").save("testcard.png")

Each format is registered as its module describes itself (zarvel.formats()):
under its name (im.format is "PIC"), or its key where Pillow already has a
plug-in of that name; with its extensions, but for those Pillow gives
another plug-in already.

Image.open reads the header only: size, mode and the texts of the file
(Author, Title, Comment, ...) in im.text and im.info as str, a key that
comes more than once with its values joined by newlines; load() decodes,
and puts the damage notes of the decoding in im.info["notes"] (a file
damaged past its header raises OSError from load() with the reason; with
ImageFile.LOAD_TRUNCATED_IMAGES = True it gives what the file holds, the
notes saying what was lost).
Beside Pillow's MAX_IMAGE_PIXELS, a picture whose bitmap would exceed
zarvel.viewer_limit() (256 MiB unless ZARVEL_MAX_PICTURE_BYTES says
otherwise) raises DecompressionBombError at open. Saving keeps im.text
(texts= replaces it), option keys such as Comment="..." win over it (a str
stored in the file's Shift-JIS, bytes as given), and an RGB picture saved as
MAG gets its colours reduced (colours= or colors=, dither=).
"""
import os

from PIL import Image, ImageFile, ImagePalette

import zarvel


def _set_mode(image, mode):
    # Pillow 10.1 made mode read-only for plug-ins; older ones set it directly.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


_HEADER_BYTES = 64 << 10  # what _open reads first


class _ZarvelImageFile(ImageFile.ImageFile):
    """_open reads the header only (size, mode, texts); load() decodes."""

    _data = None  # the file's bytes until load() decodes them
    _header = None  # what the header told at _open
    text = None  # the file's texts, key -> str, as Pillow's PNG plug-in has them

    zarvel_name = None  # the zarvel format the subclass stands for ("PIC")
    magic = ()  # (first offset, last offset, bytes): _accept looks for them in Pillow's prefix

    @classmethod
    def accept(cls, prefix):
        return any(lead in prefix[first:last + len(lead)] for first, last, lead in cls.magic)

    def _open(self):
        data, header = self._read_header()
        self._size = (header.width, header.height)
        _set_mode(self, "P" if header.bit_count <= 8 else "RGB")
        self.info["bit_count"] = header.bit_count
        self._set_texts(header.texts)
        _check_limit(header)
        self._header = header
        self._data = data
        self.tile = []

    def _read_header(self):
        """The file's first bytes and the header they give: 64 KiB, four
        times more while identification or the peek needs more, so that a
        large picture's pixels are not read to tell its size."""
        data, want = b"", _HEADER_BYTES
        while True:
            data += self.fp.read(want - len(data))
            try:
                if zarvel.identify(data) == self.zarvel_name:
                    return data, zarvel.peek(data, format=self.zarvel_name)
                failure = SyntaxError("not a " + self.format_description)
            except zarvel.Error as e:
                failure = SyntaxError(str(e))
            if len(data) < want:  # the whole file, and still no header
                raise failure
            want *= 4

    def _source(self, head):
        """What load() decodes: a file opened by name is read by its name, as
        the decoder goes; anything else is the header's bytes and the rest."""
        name = getattr(self.fp, "name", None)
        if isinstance(name, str) and os.path.isfile(name) and self.fp.tell() == len(head):
            return name
        return b"".join((head, self.fp.read()))

    def _set_texts(self, pairs):
        for key in self.text or {}:
            self.info.pop(key, None)
        self.text = _joined(pairs)
        self.info.update(self.text)

    def load(self):
        if self._data is not None:
            data, self._data = self._source(self._data), None
            _check_limit(self._header, _held_beside_bitmap(self._header))
            try:
                picture = zarvel.open(data, format=self.zarvel_name, max_bytes=zarvel.viewer_limit(),
                                      salvage=bool(ImageFile.LOAD_TRUNCATED_IMAGES))
            except zarvel.Error as e:
                why = str(e).replace("(salvage=True keeps", "(ImageFile.LOAD_TRUNCATED_IMAGES = True keeps")
                raise OSError(why) from e
            data = None  # decoded: the file's bytes are not kept beside the image
            self._set_texts(picture.texts)  # some formats keep texts behind the pixels
            if picture.notes:
                self.info["notes"] = picture.notes
            rawmode = "P" if picture.palette else "RGB"
            if picture.palette:
                flat = bytes(c for rgb in picture.palette for c in rgb)
                self.palette = ImagePalette.raw("RGB", flat)
            pixels, picture = picture.pixel_bytes(), None  # one copy of the pixels held at a time
            self.im = Image.core.new(self.mode, self.size)
            self.frombytes(pixels, "raw", rawmode)
        return Image.Image.load(self)


def _check_limit(header, held=0):
    """Refuses, before anything is decoded, a bitmap above zarvel's limit for
    files nobody chose (ZARVEL_MAX_PICTURE_BYTES sets it), as Pillow refuses
    one of more than twice MAX_IMAGE_PIXELS; with `held`, what load() holds
    beside the bitmap, the limit bounds the sum."""
    why = zarvel.over_limit(header, zarvel.viewer_limit(), set_by="ZARVEL_MAX_PICTURE_BYTES", host_bytes=held)
    if why:
        raise Image.DecompressionBombError(why)


def _held_beside_bitmap(header):
    """What load() holds beside the decoded bitmap: the decoded picture
    (an index or R, G, B per pixel) and Pillow's image (P a byte per pixel,
    RGB four)."""
    pixels = header.width * header.height
    return pixels * (2 if header.bit_count <= 8 else 7)


def _joined(pairs):
    text = {}
    for key, value in pairs:
        text[key] = text[key] + "\n" + value if key in text else value
    return text


def _plugin(pillow_id, fmt):
    return type(pillow_id + "ImageFile", (_ZarvelImageFile,),
                {"format": pillow_id, "format_description": fmt["description"], "zarvel_name": fmt["name"],
                 "magic": tuple(fmt["magic"])})


def _picture_of(im):
    """A zarvel.Picture of a Pillow image: palette kept for P, L and 1, else RGB."""
    import numpy

    if im.mode in ("P", "L", "1"):
        p = im if im.mode == "P" else im.convert("P")
        indices = numpy.asarray(p, dtype=numpy.uint8)
        flat = (p.getpalette() or []) + [0] * 768
        colours = max(int(indices.max()) + 1, 2)
        return zarvel.Picture(indices, [tuple(flat[3 * i:3 * i + 3]) for i in range(colours)])
    return zarvel.Picture(numpy.asarray(im.convert("RGB"), dtype=numpy.uint8))


def _saver(fmt):
    def save(im, fp, filename):
        # Options are the format's keys, given as Image.save keywords (Comment="...").
        info = im.encoderinfo
        options = {k: v for k, v in info.items() if k[:1].isupper()}
        texts = info.get("texts", im.text if isinstance(im, _ZarvelImageFile) else None)
        reduce = {k: info[k] for k in ("colours", "colors", "dither") if k in info}
        name = os.path.basename(os.fsdecode(filename)) if filename else None  # PIC2 records it
        fp.write(zarvel.encode(_picture_of(im), fmt, texts=texts, name=name, **reduce, **options))

    return save


def _register():
    Image.init()  # Pillow's own plug-ins register their names and extensions first
    plugins = {}
    for fmt in zarvel.formats():
        if not fmt["desktop"] or not fmt["can_read"]:
            continue
        pillow_id = fmt["name"] if fmt["name"] not in Image.OPEN else fmt["key"].upper()
        cls = _plugin(pillow_id, fmt)
        Image.register_open(pillow_id, cls, cls.accept)
        for ext in fmt["extensions"]:
            if ext not in fmt["shared_extensions"] or "." + ext not in Image.EXTENSION:
                Image.register_extension(pillow_id, "." + ext)
        if fmt["can_write"]:
            Image.register_save(pillow_id, _saver(fmt["name"]))
        plugins[pillow_id] = cls
    return plugins


PLUGINS = _register()  # Pillow format name -> plug-in class
globals().update({pillow_id + "ImageFile": cls for pillow_id, cls in PLUGINS.items()})  # MAGImageFile, ...
