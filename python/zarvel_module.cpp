// The zarvel Python module: pictures opened and saved through MMIO and the
// installed format modules, pixels handed over as NumPy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <zarvel/picture.h>
#include <zarvel/settings.h>
#ifdef ZV_HAVE_REDUCE
#include <zarvel/reduce.h>
#endif

#include <cstring>
#include <limits>

namespace py = pybind11;

namespace {

// Copies the bytes into a new NumPy array, so the array outlives the picture and writing to it
// leaves the picture unchanged. The copy length comes from bytes, not from the shape, so the
// caller must pass exactly width * height bytes, or three times that with rgb: a 4 x 2 RGB picture
// has shape (2, 4, 3) and 24 bytes.
py::array_t<uint8_t> arrayOf(const zarvel::BitmapBytes& bytes, uint32_t width, uint32_t height, bool rgb)
{
    // NumPy puts rows first, so height precedes width.
    std::vector<py::ssize_t> shape = {height, width};
    if (rgb) shape.push_back(3);
    py::array_t<uint8_t> a(shape);
    std::memcpy(a.mutable_data(), bytes.data(), bytes.size());
    return a;
}

py::list coloursOf(const std::vector<zarvel::Colour>& palette)
{
    py::list out;
    for (const zarvel::Colour& c : palette) out.append(py::make_tuple(c.r, c.g, c.b));
    return out;
}

py::list paletteOf(const zarvel::Picture& pic) { return coloursOf(pic.info.palette); }

py::array_t<uint8_t> pixelsOf(const zarvel::Picture& pic)
{
    return arrayOf(pic.pixels, pic.info.width, pic.info.height, !pic.indexed());
}

// Pixels already in RGB layout are copied once, without a conversion. Otherwise the converted
// picture is a temporary, which lasts until arrayOf has made its copy.
py::array_t<uint8_t> rgbOf(const zarvel::Picture& pic)
{
    if (pic.layout == zarvel::Layout::Rgb) return arrayOf(pic.pixels, pic.info.width, pic.info.height, true);
    return arrayOf(zarvel::convert(pic, zarvel::Layout::Rgb).pixels, pic.info.width, pic.info.height, true);
}

// Notes lie in the same vector as ordinary texts and are told apart by this exact key alone. That
// is why checkTextKey refuses it for texts coming from Python.
bool isNote(const zarvel::Text& t) { return t.key == "Note"; }

py::str textOf(const zarvel::Text& t) { return py::str(zarvel::toUtf8(t)); }

// (key, value) of each text, values decoded from their code page; notes left out.
py::list textPairs(const std::vector<zarvel::Text>& texts)
{
    py::list out;
    for (const zarvel::Text& t : texts)
        if (!isNote(t)) out.append(py::make_tuple(t.key, textOf(t)));
    return out;
}

// The complement of textPairs: each record of the vector appears in exactly one of the two lists.
py::list notesIn(const std::vector<zarvel::Text>& texts)
{
    py::list out;
    for (const zarvel::Text& t : texts)
        if (isNote(t)) out.append(textOf(t));
    return out;
}

py::list textsOf(const zarvel::Picture& pic) { return textPairs(pic.info.texts); }
py::list notesOf(const zarvel::Picture& pic) { return notesIn(pic.info.texts); }

// (key, bytes as stored, code page) of every record, notes included.
py::list rawTextsOf(const zarvel::Picture& pic)
{
    py::list out;
    for (const zarvel::Text& t : pic.info.texts) out.append(py::make_tuple(t.key, py::bytes(t.value), t.codePage));
    return out;
}

// Throws ValueError for a key that cannot be used. It is the gate for all texts built by textFrom;
// the option keywords of save() and encode() do not pass through it.
void checkTextKey(const std::string& key)
{
    bool printable = !key.empty() && key.size() <= ZVTEXT_MAX_KEY;
    // Characters outside ASCII arrive as UTF-8 bytes of 0x80 and above, so a single one makes the
    // key fail.
    for (unsigned char c : key) printable = printable && c >= 0x20 && c <= 0x7E;
    if (!printable) throw py::value_error("a text key is 1 to 79 printable ASCII characters: '" + key + "'");
    if (key == "Note") throw py::value_error("damage notes are not written");
}

// A text given from Python: a str value is Unicode (held as UTF-8 until the
// writer's code page is known), bytes are the file's Shift-JIS bytes.
zarvel::Text textFrom(const std::string& key, const py::handle& value)
{
    checkTextKey(key);
    zarvel::Text t;
    t.key = key;
    if (py::isinstance<py::bytes>(value)) {
        t.value = value.cast<std::string>();
        t.codePage = ZVTEXT_CP_SJIS;
    } else if (py::isinstance<py::str>(value)) {
        // pybind11 hands a str over as UTF-8, which the code page set next must match: textOf and
        // toFieldCodePages rely on that tag to read the bytes.
        t.value = value.cast<std::string>();
        t.codePage = ZVTEXT_CP_UTF8;
    } else {
        throw py::type_error("a text value is str or bytes");
    }
    // The files store texts up to a NUL: one inside would cut the text.
    if (t.value.find('\0') != std::string::npos)
        throw py::value_error(key + ": a text cannot hold a NUL character; the file would keep only what is before it");
    return t;
}

// Texts given from Python: a dict or (key, value) pairs.
std::vector<zarvel::Text> textsFrom(const py::object& given)
{
    // A dict is turned into its items, so both forms go through the same loop. Order is kept, and
    // a key repeated in a list of pairs gives several texts.
    py::object pairs = py::isinstance<py::dict>(given) ? given.attr("items")() : given;
    std::vector<zarvel::Text> out;
    for (const py::handle& item : pairs) {
        // The cast converts other sequences too, so a two-element list is accepted like a tuple.
        auto pair = item.cast<py::tuple>();
        if (pair.size() != 2) throw py::value_error("texts are (key, value) pairs");
        out.push_back(textFrom(pair[0].cast<std::string>(), pair[1]));
    }
    return out;
}

// New texts replace the picture's texts; its notes stay.
void setTexts(zarvel::Picture& pic, const py::object& given)
{
    // The new texts are built completely before the picture is touched: a bad key or value throws
    // here and leaves the old texts in place.
    std::vector<zarvel::Text> texts = textsFrom(given);
    for (const zarvel::Text& t : pic.info.texts)
        if (isNote(t)) texts.push_back(t);
    // The kept notes now follow the new texts. An empty dict therefore removes the ordinary texts
    // and leaves just the notes.
    pic.info.texts = std::move(texts);
}

// Decides how a source is read: these three types are the picture's own data, anything else is
// taken as a path. A bytes object is thus never a file name here.
bool inMemory(const py::object& source)
{
    return py::isinstance<py::bytes>(source) || py::isinstance<py::bytearray>(source) ||
           py::isinstance<py::memoryview>(source);
}

// None gives 0, which leaves the format to be identified. A name that is not installed is an
// error, not a fall back to identification.
FOURCC formatNamed(const py::object& format)
{
    if (format.is_none()) return 0;
    std::string name = py::str(format);
    FOURCC fcc = zarvel::formatByName(name);
    if (!fcc) throw zarvel::Error("no installed format named '" + name + "'");
    return fcc;
}

// A reader of bytes or of a file (a path-like object), header read; the
// bytes must outlive it.
zarvel::Reader readerOf(const py::object& source, const zarvel::ReadOptions& options)
{
    if (inMemory(source)) {
        py::buffer_info buf = py::buffer(source).request();
        // size counts elements, not bytes: a memoryview of 100 two-byte elements has to give 200
        // bytes.
        zarvel::Bytes bytes{static_cast<const uint8_t*>(buf.ptr), static_cast<size_t>(buf.size * buf.itemsize)};
        // Declared after buf, so it is destroyed first: the GIL is held again by the time buf
        // gives up its view of the Python object.
        py::gil_scoped_release release;
        return zarvel::Reader::open(bytes, options);
    }
    std::string path = py::str(py::module_::import("os").attr("fspath")(source));
    py::gil_scoped_release release;
    return zarvel::Reader::open(path, options);
}

// max_bytes: an int of 1 or more, or None (MMIO's own reach).
zarvel::Limits limitsOf(const py::object& maxBytes)
{
    // 0 stands for no limit set by the caller. The second field names the setting in messages, and
    // over_limit replaces it with its own.
    if (maxBytes.is_none()) return {0, "max_bytes"};
    // bool is a subclass of int in Python, so without the second test True would pass as a limit
    // of 1 byte.
    if (!py::isinstance<py::int_>(maxBytes) || py::isinstance<py::bool_>(maxBytes))
        throw py::type_error("max_bytes takes an int (a number of bytes) or None, not " +
                             std::string(py::str(maxBytes.get_type().attr("__name__"))));
    // The comparison is made between Python ints, which have no fixed width: 2**64 is refused here
    // with a clear message before the cast to 64 bits could fail on it.
    if (maxBytes < py::int_(1) || maxBytes > py::int_(std::numeric_limits<uint64_t>::max()))
        throw py::value_error("max_bytes takes a whole number of bytes, 1 or more, or None; got " +
                              std::string(py::str(maxBytes)));
    return {maxBytes.cast<uint64_t>(), "max_bytes"};
}

// max_bytes refuses, from the header and before decoding, a bitmap above it.
// salvage: a damaged picture gives what its data holds, with a "Note".
zarvel::Picture openAny(const py::object& source, const py::object& format, const py::object& maxBytes, bool salvage)
{
    zarvel::ReadOptions options;
    options.format = formatNamed(format);
    options.salvage = salvage;
    options.limits = limitsOf(maxBytes);
    zarvel::Reader reader = readerOf(source, options);
    py::gil_scoped_release release;
    return reader.read();
}

// Stops after the header: read() is not called, and the limit and salvage options keep their
// defaults. The Info is returned by value, so it does not depend on the temporary reader.
zarvel::Info peekAny(const py::object& source, const py::object& format)
{
    zarvel::ReadOptions options;
    options.format = formatNamed(format);
    return readerOf(source, options).info();
}

// uint8 pixels, or bool (H, W) for a two-colour picture; any other element
// type would wrap or truncate silently (0.5 -> 0, 300 -> 44, -1 -> 255).
bool isBoolArray(const py::object& pixels)
{
    py::array array = py::array::ensure(pixels);
    if (!array) throw py::type_error("expected a NumPy array of pixels");
    py::dtype type = array.dtype();
    if (type.kind() == 'b') return true;
    if (type.kind() == 'u' && type.itemsize() == 1) return false;
    throw py::type_error("pixels are uint8 (or bool for two colours), not " + std::string(py::str(type)));
}

// Spreads count levels evenly from black to white: 2 gives 0 and 255, 4 gives 0, 85, 170 and 255,
// and 256 gives each index its own value. count must be at least 2, as the step divides by count -
// 1.
std::vector<zarvel::Colour> greyLevels(unsigned count)
{
    std::vector<zarvel::Colour> grey;
    for (unsigned i = 0; i < count; ++i) {
        auto level = static_cast<uint8_t>(i * 255 / (count - 1));
        grey.push_back({level, level, level});
    }
    return grey;
}

// A picture from NumPy pixels: (H, W, 3) uint8 as direct colour; (H, W)
// uint8 indices into `palette` (a list of (r, g, b)), or grey levels without
// one; (H, W) bool as black (False) and white (True), or the palette's two.
zarvel::Picture pictureOfArray(const py::object& pixels, const py::object& palette, const py::object& texts)
{
    // Must come before the conversion below, whose forcecast would turn any element type into
    // uint8 without complaint and hide what the caller passed.
    bool twoColours = isBoolArray(pixels);
    // c_style guarantees one contiguous block with the rows in order, which the plain copy of
    // a.size() bytes further down depends on. A bool array becomes bytes of 0 and 1, which serve
    // as indices into a two-entry palette.
    auto a = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(pixels);
    // Two dimensions are indices; three are accepted just for uint8 with exactly 3 channels, so an
    // array with an alpha channel is refused.
    if (!a || (a.ndim() != 2 && !(a.ndim() == 3 && a.shape(2) == 3 && !twoColours)))
        throw py::type_error("expected a uint8 array of shape (H, W) or (H, W, 3), or a bool array (H, W)");
    zarvel::Picture pic;
    pic.info.width = static_cast<uint32_t>(a.shape(1));
    pic.info.height = static_cast<uint32_t>(a.shape(0));
    // A first value; for indexed pixels it is narrowed once the palette's length is known.
    pic.info.bitCount = a.ndim() == 2 ? 8 : 24;
    pic.layout = a.ndim() == 2 ? zarvel::Layout::Indexed : zarvel::Layout::Rgb;
    std::vector<zarvel::Colour>& colours = pic.info.palette;
    if (a.ndim() == 2 && palette.is_none())
        colours = greyLevels(twoColours ? 2 : 256);
    else if (a.ndim() == 2)
        for (const py::handle& c : palette) {
            // The cast to uint8_t refuses components outside 0 to 255 instead of wrapping them.
            auto [r, g, b] = c.cast<std::tuple<uint8_t, uint8_t, uint8_t>>();
            colours.push_back({r, g, b});
        }
    else if (!palette.is_none())
        throw py::type_error("a palette goes with (H, W) indices, not RGB pixels");
    // A pixel is a one-byte index, so more than 256 entries could not be addressed. The test comes
    // after the loop because the palette may be any iterable.
    if (a.ndim() == 2 && (colours.empty() || colours.size() > 256))
        throw py::value_error("a palette has 1 to 256 colours");
    // RGB pixels have no palette, so their count is 0.
    pic.info.colours = static_cast<unsigned>(colours.size());
    // The smallest of the depths 1, 4 and 8 that is chosen for the picture: bool gives 1, a
    // palette of 16 colours gives 4, one of 17 gives 8. A uint8 array with two colours still gets
    // 4, as 1 is kept for bool.
    if (a.ndim() == 2) pic.info.bitCount = twoColours ? 1 : pic.info.colours <= 16 ? 4 : 8;
    // Pixels stay one byte per index whatever bitCount says; the depth describes the picture and
    // does not pack this buffer.
    pic.pixels.assign(a.data(), a.data() + a.size());
    if (!texts.is_none()) setTexts(pic, texts);
    return pic;
}

// The picture to write; texts given to save() replace the picture's.
zarvel::Picture pictureFrom(const py::object& obj, const py::object& texts)
{
    // A Picture is copied out of its Python object, so the texts set here, and the conversions
    // made later for the writer, never show in the caller's object. Anything else is treated as an
    // array without a palette, so (H, W) pixels become grey levels.
    zarvel::Picture pic = py::isinstance<zarvel::Picture>(obj) ? obj.cast<zarvel::Picture>()
                                                                    : pictureOfArray(obj, py::none(), py::none());
    if (!texts.is_none()) setTexts(pic, texts);
    return pic;
}

// colours= and colors= are one option, as zvconv takes --colours and --colors.
zarvel::FitOptions reduceOptions(const py::object& colours, const py::object& colors, bool dither)
{
    if (!colours.is_none() && !colors.is_none()) throw py::type_error("give colours or colors, not both");
    const py::object& given = colours.is_none() ? colors : colours;
    // Held as a signed wide integer so that -1 or 300 reaches the range check as given, before the
    // cast to unsigned.
    long long count = given.is_none() ? 256 : given.cast<long long>();
    if (count < 2 || count > 256) throw py::value_error("colours is 2 to 256");
    zarvel::FitOptions o;
    o.reduce.colours = static_cast<unsigned>(count);
    o.reduce.dither = dither ? zarvel::Dither::FloydSteinberg : zarvel::Dither::None;
#ifdef ZV_HAVE_REDUCE
    // The reducer is set just in builds that have the reduction code; the macro also guards its
    // header, so both must change together.
    o.reducer = zvtools::reduceColours;
#endif
    return o;
}

// Picks by name when a format is given and by the path's extension otherwise; the path has no say
// once a name is there. The result is never 0, as an unknown format throws.
FOURCC formatFor(const py::object& format, const std::string& path)
{
    FOURCC fcc = format.is_none() ? zarvel::formatByExtension(path) : zarvel::formatByName(py::str(format));
    if (!fcc)
        throw zarvel::Error(format.is_none() ? "no installed format for the extension of " + path
                                                : "no installed format named '" + std::string(py::str(format)) + "'");
    return fcc;
}

// Finds the entry for a string-typed key, or null when the name is absent or belongs to a key of
// another type. Callers use the null to mean that no Shift-JIS conversion applies.
const ProfileKey* textKeyNamed(const zarvel::KeyTable& table, const std::string& name)
{
    for (LONG i = 0; i < table.count; ++i) {
        const ProfileKey* k = table.keys[i];
        // Empty slots and entries without a name are passed over before the name is compared.
        if (k && k->keyName && k->keyType == PROFILE_KEY_STRING && zarvel::sameText(name, k->keyName)) return k;
    }
    return nullptr;
}

// A keyword's value as an option takes it: a str for a text key in the
// field's Shift-JIS (a character it lacks is an error naming the key), bytes
// as given, anything else as its str().
std::string optionValue(const zarvel::KeyTable& table, const std::string& key, const py::handle& value)
{
    // bytes must be handled before str() below, which would give their printed form, with the b
    // and quotes, instead of their content.
    if (py::isinstance<py::bytes>(value)) return value.cast<std::string>();
    std::string text = py::str(value);
    // A number such as 5 goes on as the text "5". A str for a key that is not a text key stays in
    // UTF-8.
    if (!py::isinstance<py::str>(value) || !textKeyNamed(table, key)) return text;
    std::string sjis, why;
    if (!zarvel::utf8ToShiftJis(text, sjis, why))
        throw zarvel::Error(key + ": the text cannot be stored in Shift-JIS: " + why);
    return sjis;
}

// Every keyword is a format option of this write (Comment="..." too): it
// wins over the picture's texts of that key and reaches no other write.
zarvel::Options optionsOf(const zarvel::KeyTable& table, const py::kwargs& kwargs)
{
    // Names are not checked against the table here: a keyword the format does not know is still
    // put among the options.
    zarvel::Options options;
    for (const auto& [name, value] : kwargs) {
        std::string key = py::str(name);
        options[key] = optionValue(table, key, value);
    }
    return options;
}

// The fields behind the writer's text keys hold Shift-JIS: a str text for
// one of them is converted here, and a character Shift-JIS lacks is an error
// naming it rather than something the writer would transliterate.
void toFieldCodePages(zarvel::Picture& pic, const zarvel::KeyTable& table)
{
    for (zarvel::Text& t : pic.info.texts) {
        // Texts given as bytes are already tagged Shift-JIS and are left alone. Texts whose key
        // the format does not list as a string keep their UTF-8 and its tag.
        if (t.codePage != ZVTEXT_CP_UTF8 || !textKeyNamed(table, t.key)) continue;
        std::string sjis, why;
        if (!zarvel::utf8ToShiftJis(t.value, sjis, why))
            throw zarvel::Error(t.key + ": the text cannot be stored in Shift-JIS: " + why);
        t.value = std::move(sjis);
        // The tag has to change together with the value: with the old one, the Shift-JIS bytes
        // would later be read as UTF-8. It also makes a second pass skip this text.
        t.codePage = ZVTEXT_CP_SJIS;
    }
}

// What save() and encode() hand the writer.
struct WriteRequest {
    // The request's own copy. save() and encode() move it into fit(), so it must not be used after
    // that call.
    zarvel::Picture picture;
    zarvel::Options options;
    zarvel::FitOptions reduce;
};

// Gathers everything that needs Python objects, so that the caller can release the GIL for the
// actual write. The texts argument is applied first, then the format's key table serves both the
// options and the conversion of texts; running that conversion last lets it cover the texts just
// given.
WriteRequest requestOf(const py::object& obj, FOURCC fcc, const py::object& texts, const py::object& colours,
                       const py::object& colors, bool dither, const py::kwargs& kwargs)
{
    WriteRequest r{pictureFrom(obj, texts), {}, reduceOptions(colours, colors, dither)};
    zarvel::KeyTable table = zarvel::keyTableOf(fcc);
    r.options = optionsOf(table, kwargs);
    toFieldCodePages(r.picture, table);
    return r;
}

// A write's warnings (a stored setting taken with its format's meaning, a
// text PNG stores with U+FFFD) as Python warnings.
void warnAll(const std::vector<std::string>& warnings)
{
    // Needs the GIL, so callers run it after their release block. A C++ function adds no Python
    // frame: level 1 would be the line calling save() or encode(), and level 2 is one call further
    // out.
    for (const std::string& w : warnings) py::module_::import("warnings").attr("warn")(w, py::handle(PyExc_UserWarning), 2);
}

// Resolves path and format, builds the request, then fits the picture to the format and writes it.
// Errors in the arguments are thrown before the write begins.
void save(const py::object& obj, const py::object& path, const py::object& format, const py::object& texts,
          const py::object& colours, const py::object& colors, bool dither, const py::kwargs& kwargs)
{
    std::string file = py::str(py::module_::import("os").attr("fspath")(path));
    FOURCC fcc = formatFor(format, file);
    WriteRequest r = requestOf(obj, fcc, texts, colours, colors, dither, kwargs);
    std::vector<std::string> warnings;
    {
        // Covers just the reduction and the write. If either throws, unwinding takes the GIL back
        // before the exception becomes a Python one.
        py::gil_scoped_release release;
        zarvel::writeFile(file, fcc, zarvel::fit(fcc, std::move(r.picture), r.reduce), r.options, &warnings);
    }
    // The write is over by now: if a warnings filter turns warnings into errors, the exception
    // comes from here after the file was written.
    warnAll(warnings);
}

py::bytes encode(const py::object& obj, const std::string& format, const py::object& texts, const py::object& colours,
                 const py::object& colors, bool dither, const py::object& name, const py::kwargs& kwargs)
{
    // The format is a required argument here, so the empty path is never searched for an
    // extension.
    FOURCC fcc = formatFor(py::str(format), "");
    WriteRequest r = requestOf(obj, fcc, texts, colours, colors, dither, kwargs);
    // fsdecode accepts str, bytes and path-like names and gives a str for each. Without a name the
    // writer gets an empty one.
    std::string file = name.is_none() ? std::string() : std::string(py::str(py::module_::import("os").attr("fsdecode")(name)));
    std::vector<uint8_t> bytes;
    std::vector<std::string> warnings;
    {
        py::gil_scoped_release release;
        bytes = zarvel::writeNamed(file, fcc, zarvel::fit(fcc, std::move(r.picture), r.reduce), r.options, &warnings);
    }
    warnAll(warnings);
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Accepts any object with the buffer protocol and gives None for unrecognised data. Unlike the
// file-based functions it keeps the GIL during the call.
py::object identify(const py::buffer& data)
{
    py::buffer_info buf = data.request();
    FOURCC fcc = zarvel::identify({static_cast<const uint8_t*>(buf.ptr), static_cast<size_t>(buf.size * buf.itemsize)});
    if (!fcc) return py::none();
    return py::str(zarvel::labelOf(fcc));
}

// Builds new dicts and lists on each call, so a caller may change what it gets without affecting
// later calls.
py::list formats()
{
    py::list out;
    for (const zarvel::Format& f : zarvel::formats()) {
        py::dict d;
        d["name"] = f.label;
        d["description"] = f.description;
        d["extension"] = f.extension;
        d["extensions"] = f.extensions;
        d["shared_extensions"] = f.sharedExtensions;
        d["key"] = f.key;
        d["mime_type"] = f.mimeType;
        py::list magic;
        // The signature is passed as bytes because it need not be valid text.
        for (const zarvel::Magic& m : f.magic) magic.append(py::make_tuple(m.offset, m.lastOffset, py::bytes(m.bytes)));
        d["magic"] = magic;
        d["max_size"] = py::make_tuple(f.maxWidth, f.maxHeight);
        d["desktop"] = f.desktop;
        d["fourcc"] = f.fourcc;
        d["mmio_name"] = f.name;
        d["can_read"] = f.canRead;
        d["can_write"] = f.canWrite;
        out.append(d);
    }
    return out;
}

} // namespace

void addMembers(py::module_& m); // zarvel_members.cpp

PYBIND11_MODULE(_zarvel, m)
{
    m.doc() = "Pictures through the zarvel MMIO host and its installed format modules";
    // Static because the translator below has no captures and runs long after this function has
    // returned. Deriving from ValueError lets one except clause catch these errors and the
    // argument checks that throw value_error.
    static py::exception<zarvel::Error> error(m, "Error", PyExc_ValueError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // Rethrowing is how the stored exception's type is found. Types other than
            // zarvel::Error leave this function uncaught and go on to pybind11's other
            // translators.
            if (p) std::rethrow_exception(p);
        } catch (const zarvel::Error& e) {
            // The hint appears just for errors that a second attempt with salvage could get past.
            std::string hint = e.salvageable() ? " (salvage=True keeps what the file holds)" : "";
            error((e.what() + hint).c_str());
        }
    });
    addMembers(m);

    // The constructor is pictureOfArray, so a Picture made in Python passes the same checks as an
    // array given to save(). Only texts can be assigned; pixels returns a new copy at each access,
    // so editing that array does not alter the picture.
    py::class_<zarvel::Picture>(m, "Picture")
        .def(py::init(&pictureOfArray), py::arg("pixels"), py::arg("palette") = py::none(), py::arg("texts") = py::none(),
             "A picture to save: (H, W, 3) RGB, or (H, W) indices with a palette of (r, g, b); texts as for save()")
        .def_property_readonly("width", [](const zarvel::Picture& p) { return p.info.width; })
        .def_property_readonly("height", [](const zarvel::Picture& p) { return p.info.height; })
        .def_property_readonly("bit_count", [](const zarvel::Picture& p) { return p.info.bitCount; })
        .def_property_readonly("format", [](const zarvel::Picture& p) { return zarvel::labelOf(p.info.format); })
        .def_property_readonly("palette", &paletteOf, "list of (r, g, b); empty for direct colour")
        .def_property_readonly("pixels", &pixelsOf, "uint8 indices (H, W) or RGB (H, W, 3), top row first")
        .def_property("texts", &textsOf, &setTexts,
                      "list of (key, str) as the file holds them (Author, Title, Comment, ...); set from a dict or "
                      "(key, value) pairs, str values or bytes in Shift-JIS")
        .def_property_readonly("notes", &notesOf,
                               "notes of the decoding: damage (data that ended early, ...) and remarks (an unknown aspect)")
        .def_property_readonly("damaged", [](const zarvel::Picture& p) { return p.damaged(); },
                               "True when a note says the file is damaged (a remark alone is no damage)")
        .def_property_readonly("raw_texts", &rawTextsOf, "list of (key, bytes as stored, code page), notes included")
        .def("to_rgb", &rgbOf, "RGB pixels (H, W, 3), top row first")
        .def(
            "pixel_bytes",
            [](const zarvel::Picture& p) {
                return py::bytes(reinterpret_cast<const char*>(p.pixels.data()), static_cast<py::ssize_t>(p.pixels.size()));
            },
            "The pixels' bytes as .pixels holds them (an index or R, G, B per pixel, top row first) in one copy")
        .def("__repr__", [](const zarvel::Picture& p) {
            // Gives for example <zarvel.Picture MAG 640x400 4-bit>.
            return "<zarvel.Picture " + zarvel::labelOf(p.info.format) + " " + std::to_string(p.info.width) + "x" +
                   std::to_string(p.info.height) + " " + std::to_string(p.info.bitCount) + "-bit>";
        });

    // No constructor is bound: Python code gets an Info from peek() and can hand it to
    // over_limit().
    py::class_<zarvel::Info>(m, "Info", "What a picture's header tells, without its pixels")
        .def_property_readonly("width", [](const zarvel::Info& i) { return i.width; })
        .def_property_readonly("height", [](const zarvel::Info& i) { return i.height; })
        .def_property_readonly("bit_count", [](const zarvel::Info& i) { return i.bitCount; })
        .def_property_readonly("colours", [](const zarvel::Info& i) { return i.colours; })
        .def_property_readonly("format", [](const zarvel::Info& i) { return zarvel::labelOf(i.format); })
        .def_property_readonly("bitmap_bytes", [](const zarvel::Info& i) { return i.bitmapBytes; },
                               "bytes the decoded bitmap takes")
        .def_property_readonly("palette", [](const zarvel::Info& i) { return coloursOf(i.palette); },
                               "list of (r, g, b) where the header holds it")
        .def_property_readonly("texts", [](const zarvel::Info& i) { return textPairs(i.texts); },
                               "list of (key, str) the header holds")
        .def_property_readonly("notes", [](const zarvel::Info& i) { return notesIn(i.texts); })
        .def_property_readonly("texts_may_be_incomplete", [](const zarvel::Info& i) { return i.textsMayBeIncomplete; },
                               "the format keeps further texts behind the pixels, which open() finds")
        .def("__repr__", [](const zarvel::Info& i) {
            return "<zarvel.Info " + zarvel::labelOf(i.format) + " " + std::to_string(i.width) + "x" +
                   std::to_string(i.height) + " " + std::to_string(i.bitCount) + "-bit>";
        });

    // max_bytes and salvage must be named in the call, as they follow kw_only.
    m.def("open", &openAny, py::arg("source"), py::arg("format") = py::none(), py::kw_only(),
          py::arg("max_bytes") = py::none(), py::arg("salvage") = false,
          "Opens a picture from a path or from bytes (format: a name such as 'MAG', else identified); a bitmap "
          "above max_bytes (an int of 1 or more, or None) is refused from the header, before decoding; with "
          "salvage=True a damaged picture gives the rows its data holds, and a 'Note' text says what was lost");
    m.def("peek", &peekAny, py::arg("source"), py::arg("format") = py::none(),
          "The header of a picture (size, bit count, texts before the pixels) without decoding it");
    m.def(
        "over_limit",
        [](const zarvel::Info& info, const py::object& maxBytes, const std::string& setBy, uint64_t hostBytes) {
            // The same checks as in open(), so both accept and refuse the same values; None again
            // means 0.
            zarvel::Limits limits = limitsOf(maxBytes);
            limits.setBy = setBy;
            return zarvel::overLimit(info, limits, hostBytes);
        },
        py::arg("info"), py::arg("max_bytes"), py::arg("set_by") = "max_bytes", py::arg("host_bytes") = 0,
        "Why the picture's bitmap is above max_bytes ('W x H needs 927 MiB, above the limit of 256 MiB (max_bytes)', "
        "set_by naming what set the limit), else ''; with host_bytes, what the caller will hold beside the "
        "bitmap (its own image and any copy), the limit bounds the sum");
    m.def("viewer_limit", [] { return zarvel::Limits::forViewer().maxBitmapBytes; },
          "The bitmap bytes hosts that open files nobody chose accept: 256 MiB, or ZARVEL_MAX_PICTURE_BYTES");
    // The trailing kwargs parameter has no py::arg: keywords not listed here land in it and become
    // format options. Adding a named argument therefore takes that name away from the options.
    m.def("save", &save, py::arg("picture"), py::arg("path"), py::arg("format") = py::none(), py::kw_only(),
          py::arg("texts") = py::none(), py::arg("colours") = py::none(), py::arg("colors") = py::none(),
          py::arg("dither") = true,
          "Saves a Picture or a uint8 array (bool for two colours). texts (a dict or (key, value) pairs) replace the "
          "picture's; a format that holds fewer colours gets at most `colours` (or `colors`, default 256; dithered "
          "unless dither=False); other keywords are the format's option keys for this file (Comment='...' wins over the picture's "
          "texts of that key). A str text is stored in the field's code "
          "page (Shift-JIS for MAG and PIC2; a character it lacks is an error), bytes as given");
    // name is listed here and so is not passed on as an option, whereas save() has no such
    // argument and would treat it as one.
    m.def("encode", &encode, py::arg("picture"), py::arg("format"), py::kw_only(), py::arg("texts") = py::none(),
          py::arg("colours") = py::none(), py::arg("colors") = py::none(), py::arg("dither") = true,
          py::arg("name") = py::none(),
          "The file bytes save() would write; name is the file name a format records (PIC2), as save() takes it "
          "from its path");
    m.def("identify", &identify, py::arg("data"), "Format name of the bytes, or None");
    m.def("formats", &formats,
          "The installed formats, as each module describes itself: name (the one users see and type), "
          "description, extensions (the default first), key (where a host's key space holds the name for another "
          "format), mime_type, magic [(first offset, last offset, bytes)], max_size (the largest picture stored), "
          "desktop (offered by the desktop plug-ins), fourcc and mmio_name (as MMIO shows them), can_read, "
          "can_write");
}
