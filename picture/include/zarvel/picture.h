// The picture library: whole pictures in and out of the installed format
// IOProcs, for every host (the tools, the gdk-pixbuf loader, the Qt plug-in,
// the Python module, your program). Pictures are read and written only
// through mmioOpen and the messages, so every format is decoded by its
// IOProc; this library asks the header first, checks limits before the
// bitmap is allocated, carries texts and damage notes, and fits a picture
// to what a writer takes.
//
//     zarvel::Reader r = zarvel::Reader::open("card.mag");  // header only
//     if (r.info().width > 10000) ...;
//     zarvel::Picture pic = r.read();                      // decodes once
//     zarvel::writeFile("card.png", zarvel::formatByName("png"), pic);
//
// Colour reduction (24-bit pictures for palette-only writers) lives in
// libzvreduce, which links libimagequant (GPL); this library never links it
// and takes the reducer as a function pointer (FitOptions::reducer).
#ifndef ZARVEL_PICTURE_H
#define ZARVEL_PICTURE_H

#include <zarvel/mmio.h>
#include <zarvel/texts.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarvel {

// Every failure: what() is a one-line reason without the file name;
// systemError() the errno behind it, 0 when the system gave none;
// salvageable() whether a salvaging read (ReadOptions::salvage) keeps what
// the damaged file holds, which the host says in its own words.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& reason, int systemError = 0, bool salvageable = false)
        : std::runtime_error(reason), systemError_(systemError), salvageable_(salvageable) {}
    int systemError() const { return systemError_; }
    bool salvageable() const { return salvageable_; }

private:
    int systemError_;
    bool salvageable_;
};

// A byte count for people: "972 bytes", "4.2 KiB", "927 MiB", "1.5 GiB".
std::string humanBytes(uint64_t bytes);

struct Colour {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Colour&) const = default;
};

// What the header tells without decoding the bitmap.
struct Info {
    FOURCC format = 0;
    uint32_t width = 0, height = 0;
    unsigned bitCount = 0; // 1, 2, 4, 8: palette picture; 24: direct colour
    unsigned colours = 0;  // palette entries; 0 for direct colour
    // Filled by peek and Reader: the palette when the header holds it, the
    // bytes of the MMIO bitmap (ulMemSize), the texts and notes known so far.
    std::vector<Colour> palette;
    uint64_t bitmapBytes = 0;
    std::vector<Text> texts;   // notes have the key "Note"
    bool textsMayBeIncomplete = false; // further texts follow the pixel data
    // The pixel grid the file stores, before the reader stretched the picture
    // to its display aspect (PIC's pixel aspect, MAG's 200-line pictures);
    // set by a read (in Reader::info() after readBitmap), 0 before it.
    uint32_t storedWidth = 0, storedHeight = 0;
    std::vector<std::string> notes() const;
};

// Colour reduction asked of a reducer (FitOptions).
enum class Dither { None, FloydSteinberg };
struct ReduceOptions {
    unsigned colours = 256;   // 2..256; up to 16 gives a 4-bit picture
    Dither dither = Dither::FloydSteinberg;
    int qualityMin = 0;       // passed to the quantiser, 0..100
    int qualityMax = 100;
    unsigned paletteBits = 8; // bits per palette component, 1..8
};

// How a picture's pixels lie in memory, chosen when it is read.
enum class Layout {
    Indexed, // one palette index per pixel; a direct-colour picture comes as Rgb
    Rgb,     // R, G, B per pixel
    Rgba,    // R, G, B, 255 per pixel
    // As MMIO carries it: bottom-up rows padded to 4 bytes, indices packed
    // at the bit count (most significant bits first) or B, G, R triplets,
    // with `header` the image header as the IOProc gave it. Written as it is.
    Mmio,
};

// Storage of pixel bytes: sizing leaves them uncleared, as every byte is
// then filled by READ or a conversion before it is used, and buffers of
// 2 MiB and more start on a 2 MiB boundary and are offered to transparent
// huge pages, so a large picture costs a few page faults, not one per 4 KiB.
// Throws Error("out of memory") when the system gives none.
void* allocateBitmapBytes(size_t n);
template <typename T> struct BitmapAllocator {
    using value_type = T;
    BitmapAllocator() = default;
    template <typename U> BitmapAllocator(const BitmapAllocator<U>&) noexcept {}
    T* allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocateBitmapBytes(n * sizeof(T)));
    }
    void deallocate(T* p, size_t) noexcept { std::free(p); }
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... A> void construct(U* p, A&&... a)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    friend bool operator==(const BitmapAllocator&, const BitmapAllocator&) { return true; }
};
using BitmapBytes = std::vector<BYTE, BitmapAllocator<BYTE>>;

// A picture. `info` holds its size, bit count, the palette (the one palette
// of the picture, also for the Rgb and Rgba layouts of a palette picture)
// and its texts with the damage notes (key "Note") as GETTEXTS gave them
// after the bitmap; writing stores the texts (not the notes) with SETTEXTS.
// The pixels lie as `layout` says; rows run top-down without padding except
// in the Mmio layout.
struct Picture {
    Info info;
    Layout layout = Layout::Indexed;
    BitmapBytes pixels;
    MMIMAGEHEADER header{};          // the Mmio layout's image header
    std::vector<std::string> damage; // the notes that say the file is damaged (not remarks)
    bool damaged() const { return !damage.empty(); }
    bool indexed() const { return layout == Layout::Indexed; }
    // Bytes from one row to the next; 0 for an unknown layout.
    uint64_t stride() const;
};

// A byte string that starts a file of the format at an offset from offset
// to lastOffset.
struct Magic {
    uint32_t offset = 0;
    uint32_t lastOffset = 0;
    std::string bytes;
};

// An installed format, as its module describes itself (format.json in its
// folder, exported as ZVFORMATDESC) and as MMIO's GETFORMATINFO gives it.
struct Format {
    FOURCC fcc = 0;
    std::string label;     // the name users see and type ("PIC"); the FourCC without blanks when undescribed
    std::string fourcc;    // the FourCC without trailing blanks ("PICJ"), for where MMIO itself is shown
    std::string name;      // the IOProc's format name (GETFORMATNAME: "PIC Image")
    std::string key;       // the key in a host's key space (Qt): "zvpic"; the default extension when undescribed
    std::string description;                 // "PIC picture"
    std::string mimeType;                    // "image/x-pic"; empty when undescribed
    std::vector<std::string> extensions;     // lower case, the default first
    std::vector<std::string> sharedExtensions; // also other software's: claimed by content only
    std::vector<Magic> magic;
    uint32_t maxWidth = 0, maxHeight = 0;    // the largest picture the format stores; 0 when not stated
    bool desktop = false;                    // offered by the desktop integrations (Qt, gdk-pixbuf, Pillow)
    std::string extension; // default extension, lower case ("mag")
    std::string defaultExtension; // as the IOProc gives it ("MAG")
    bool canRead = false;
    bool canWrite = false;
};

// Bytes of a picture held in memory; the caller keeps them alive.
struct Bytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Installed format IOProcs, in identification order.
std::vector<Format> formats();
// The installed format serving fcc, when one does.
std::optional<Format> formatOf(FOURCC fcc);
// A format named by its name, key, FourCC or one of its extensions (a
// leading dot allowed), any case ("PIC", "zvpic", "picj", ".MAG", "p2").
// Returns 0 for any other name.
FOURCC formatByName(const std::string& name);
// The format a file name's extension stands for; 0 when none (a name
// starting with its only dot has no extension).
FOURCC formatByExtension(const std::string& path);
// The name users see for the format ("PIC"): its descriptor's, else the
// FourCC without trailing blanks.
std::string labelOf(FOURCC fcc);
// Why the format cannot store a picture of that size ("MAG stores at most
// 4096 x 4096; the picture is 18000 x 18000"); empty when it can or states
// no limit.
std::string storeRefusal(FOURCC fcc, uint32_t width, uint32_t height);
// The IOProc's GETFORMATNAME text; empty when it gives none.
std::string formatName(MMFORMATINFO& info);
// Whether the format's writer takes bitmaps of that bit count (1, 4, 8, 24),
// asked of the writer itself once per format and bit count.
bool writerTakes(FOURCC fcc, unsigned bitCount);

// MMIO identification; 0 when no installed format recognises the bytes.
FOURCC identify(Bytes bytes);
FOURCC identifyFile(const std::string& path);
// Why no installed format identifies a picture: "not a picture in any
// installed format", or a reason of the file's own ("a CMYK JPEG, ...").
std::string unidentifiedReason(const std::string& path);
std::string unidentifiedReason(Bytes bytes);

// The largest bitmap a read accepts, checked from the header before the
// decoding OPEN. 0: only MMIO's own reach (2 GiB). setBy names what sets
// it in a refusal ("max_bytes" where a host takes it as a parameter).
struct Limits {
    uint64_t maxBitmapBytes = 0;
    std::string setBy = "ZARVEL_MAX_PICTURE_BYTES";
    // What the format libraries allow: 1 GiB, or ZARVEL_MAX_PICTURE_BYTES.
    // Both throw Error naming the variable when its value is no byte count.
    static Limits forConverter();
    // For hosts that open files nobody chose (loaders, thumbnailers):
    // 256 MiB, or ZARVEL_MAX_PICTURE_BYTES.
    static Limits forViewer();
};

struct PeekOptions {
    FOURCC format = 0; // 0: identified
};

// The header, texts and notes without decoding: MMIOM_ZV_PEEKHEADER, or a
// read OPEN and GETHEADER with a library that does not answer it. Throws Error.
Info peek(const std::string& path, const PeekOptions& options = {});
Info peek(Bytes bytes, const PeekOptions& options = {});

struct ReadOptions {
    FOURCC format = 0; // 0: identified
    Limits limits;
    bool salvage = false; // keep what damaged pixel data gave (MMIO_ZV_SALVAGE)
    Layout layout = Layout::Indexed;
    // Mmio layout only: every byte READ gives until it answers 0, not just
    // the header's bitmap size (for dumps of what a library delivers).
    bool everyByte = false;
};

// "W x H needs 927 MiB, above the limit of 256 MiB (ZARVEL_MAX_PICTURE_BYTES)"
// when info's bitmap is over the limit, else empty. A host passes in
// hostBytes what it will hold itself beside the decoded bitmap (its own
// picture and any copy between), so that the limit bounds the sum: "W x H
// needs 977 MiB (a bitmap of 244 MiB and 732 MiB for the host's picture),
// above ...".
std::string overLimit(const Info& info, const Limits& limits, uint64_t hostBytes = 0);

// One picture: the header on open, the pixels on request, decoded once.
class Reader {
public:
    // Throws Error (not a picture, damaged header, over the limit).
    static Reader open(const std::string& path, const ReadOptions& options = {});
    static Reader open(Bytes bytes, const ReadOptions& options = {});
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    const Info& info() const;
    // The image header as MMIO gives it (the peeked one until read).
    const MMIMAGEHEADER& header() const;
    // The whole picture in the layout of the options, with its texts and
    // notes. Throws Error.
    Picture read();
    // The pixels in `layout` (Indexed, Rgb or Rgba) straight into `out`:
    // the picture's height in rows `stride` bytes apart, each at least its
    // width of pixels; returns the picture without pixels (texts, notes,
    // damage). For hosts that decode into their toolkit's buffer. Throws Error.
    Picture readInto(Layout layout, uint8_t* out, size_t stride);

    struct State; // the library's own

private:
    explicit Reader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The whole picture: Reader::open(...).read(). Throws Error.
Picture read(Bytes bytes, const ReadOptions& options = {});
Picture readFile(const std::string& path, const ReadOptions& options = {});
Picture read(Bytes bytes, FOURCC fcc);
Picture readFile(const std::string& path, FOURCC fcc);

// The picture in another layout, its palette, texts and notes kept. To
// Indexed only from Indexed or Mmio palette pictures; to Mmio from any.
// An index past a short palette shows its last entry. Throws Error.
Picture convert(const Picture& pic, Layout layout);
// The pixels in `layout` (Indexed, Rgb or Rgba) into `out`, rows `stride`
// bytes apart (see Reader::readInto): `rows` rows from the top-down row
// `first` on, all by default. Throws Error.
void convertInto(const Picture& pic, Layout layout, uint8_t* out, size_t stride, uint32_t first = 0,
                 uint32_t rows = UINT32_MAX);

// What an image header tells (16- and 32-bit bitmaps too); throws Error for
// geometry no bitmap has.
Info headerInfo(const MMIMAGEHEADER& header, FOURCC fcc);
// Bitmap bytes the header's geometry needs; throws Error when the geometry
// is not one a bitmap can have or the bitmap passes 2 GiB.
uint64_t bitmapSize(const MMIMAGEHEADER& header);
// Colours in the palette: cclrUsed when it fits the bit count, else 2^bits;
// 0 for direct colour.
unsigned paletteSize(const MMIMAGEHEADER& header);
// Text for an MMIO error code; empty when the code has none.
std::string reasonOf(ULONG code);

// Format options as zvconv's --set takes them, KEY -> VALUE for the
// format written ("Comment" -> "text"); keys are checked against the keys
// the format's module exports.
using Options = std::map<std::string, std::string>;

// Throws Error when the settings hold a value for the writer of fcc that
// no file can be written with (JPEG's CompressionColorSpace 4), naming the
// key, before the writer fails with a reason of its own. A key the write's
// options give is not looked up. Every write checks this first, and warns
// of a stored value outside the key's range that the format gives a
// meaning to (PIC2's SequenceNumber 70000: its low 16 bits).
void checkWriterSettings(FOURCC fcc, const Options& options = {});

// Writes through MMIO (open with fcc, SETHEADER, SETTEXTS, WRITE, CLOSE).
// A picture in the Mmio layout goes with its own header and bitmap as they
// are; the others as a bitmap of their bit count, palette pictures of 1 or
// 2 bits as 4-bit. A text whose key is also an option gives way to the
// option; a text PNG cannot convert to Unicode (bytes not valid Shift-JIS)
// is written with U+FFFD for the bad bytes and a line in `warnings` naming
// it. A value in the settings outside its key's range is used as its format
// defines it, with a line in `warnings` naming the key, the value stored and
// the value used; one no file can be written with fails the write, naming
// the key. The file is written in place (replacing it atomically is the
// caller's business) and removed when the write fails; a failed file write
// names the system's reason ("No space left on device",
// Error::systemError()). `write` gives the file's bytes. Throws Error.
void writeFile(const std::string& path, FOURCC fcc, const Picture& pic, const Options& options = {},
               std::vector<std::string>* warnings = nullptr);
// The same, giving up pic's bitmap while it is written: the parts WRITE
// has taken (the writer keeps its own copy) go back to the system, so the
// picture and the writer's copy are not both held whole. pic's pixels are
// lost afterwards, also when the write fails.
void writeFileReleasing(const std::string& path, FOURCC fcc, Picture&& pic, const Options& options = {},
                        std::vector<std::string>* warnings = nullptr);
std::vector<uint8_t> write(FOURCC fcc, const Picture& pic, const Options& options = {},
                           std::vector<std::string>* warnings = nullptr);
// The same for a file to be called `name` (a path or a base name), which a
// format that records its file's name (PIC2) keeps.
std::vector<uint8_t> writeNamed(const std::string& name, FOURCC fcc, const Picture& pic, const Options& options = {},
                                std::vector<std::string>* warnings = nullptr);

// Colour reduction: libzvreduce's zvtools::reduceColours, or null in a
// host built without it. It gives an Indexed picture of 4 bits for 16
// colours or fewer, else 8.
using Reducer = Picture (*)(const Picture&, const ReduceOptions&);

struct FitOptions {
    ReduceOptions reduce;
    Reducer reducer = nullptr;
    bool always = false; // reduce even when the writer takes the picture
};

// The picture as the writer of fcc can store it: itself when the writer
// takes the bit count it would be written with (and options.always is not
// set), else a palette picture of at most options.reduce.colours colours
// (exact when the picture has that few) in the Mmio layout when it came in
// it, else Indexed, its texts kept. A coloured 1-bit Mmio picture for a
// writer that would make it black and white becomes 4-bit. Without a
// reducer (a host built without colour reduction) only the exact palette,
// in order of first use from the top row. Throws Error when the reduction
// fails, the picture has too many colours for a host without a reducer, or
// the writer takes the reduced picture neither. A format without a writer
// leaves the picture as it is, for write() to refuse.
Picture fit(FOURCC fcc, Picture pic, const FitOptions& options = {});
// The picture reduced with options.reducer, in the Mmio layout when it came
// in it (the rest of its header kept), else Indexed. Throws Error.
Picture reduce(const Picture& pic, const FitOptions& options);

} // namespace zarvel

#endif
