// The zarvel Python module: pictures opened and saved through MMIO and the
// installed format modules, pixels handed over as NumPy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <zarvel/picture.h>

#include <cstring>

namespace py = pybind11;

namespace {

py::array_t<uint8_t> arrayOf(const std::vector<uint8_t>& bytes, uint32_t width, uint32_t height, bool rgb)
{
    std::vector<py::ssize_t> shape = {height, width};
    if (rgb) shape.push_back(3);
    py::array_t<uint8_t> a(shape);
    std::memcpy(a.mutable_data(), bytes.data(), bytes.size());
    return a;
}

py::list paletteOf(const zarvel::Picture& pic)
{
    py::list out;
    for (const zarvel::Colour& c : pic.palette) out.append(py::make_tuple(c.r, c.g, c.b));
    return out;
}

py::array_t<uint8_t> pixelsOf(const zarvel::Picture& pic)
{
    return arrayOf(pic.pixels, pic.info.width, pic.info.height, !pic.indexed());
}

py::array_t<uint8_t> rgbOf(const zarvel::Picture& pic)
{
    return arrayOf(zarvel::toRgb(pic), pic.info.width, pic.info.height, true);
}

bool isNote(const zarvel::Text& t) { return t.key == "Note"; }

py::str textOf(const zarvel::Text& t) { return py::str(zarvel::toUtf8(t)); }

// (key, value) of each text, values decoded from their code page; notes left out.
py::list textsOf(const zarvel::Picture& pic)
{
    py::list out;
    for (const zarvel::Text& t : pic.texts)
        if (!isNote(t)) out.append(py::make_tuple(t.key, textOf(t)));
    return out;
}

py::list notesOf(const zarvel::Picture& pic)
{
    py::list out;
    for (const zarvel::Text& t : pic.texts)
        if (isNote(t)) out.append(textOf(t));
    return out;
}

// (key, bytes as stored, code page) of every record, notes included.
py::list rawTextsOf(const zarvel::Picture& pic)
{
    py::list out;
    for (const zarvel::Text& t : pic.texts) out.append(py::make_tuple(t.key, py::bytes(t.value), t.codePage));
    return out;
}

// Texts given from Python: a dict or (key, value) pairs; a str value is
// stored from UTF-8, bytes as the file's Shift-JIS bytes.
std::vector<zarvel::Text> textsFrom(const py::object& given)
{
    py::object pairs = py::isinstance<py::dict>(given) ? given.attr("items")() : given;
    std::vector<zarvel::Text> out;
    for (const py::handle& item : pairs) {
        auto pair = item.cast<py::tuple>();
        if (pair.size() != 2) throw py::value_error("texts are (key, value) pairs");
        zarvel::Text t;
        t.key = pair[0].cast<std::string>();
        bool printable = !t.key.empty() && t.key.size() <= ZVTEXT_MAX_KEY;
        for (unsigned char c : t.key) printable = printable && c >= 0x20 && c <= 0x7E;
        if (!printable) throw py::value_error("a text key is 1 to 79 printable ASCII characters: '" + t.key + "'");
        if (t.key == "Note") throw py::value_error("damage notes are not written");
        if (py::isinstance<py::bytes>(pair[1])) {
            t.value = pair[1].cast<std::string>();
            t.codePage = ZVTEXT_CP_SJIS;
        } else if (py::isinstance<py::str>(pair[1])) {
            t.value = pair[1].cast<std::string>();
            t.codePage = ZVTEXT_CP_UTF8;
        } else {
            throw py::type_error("a text value is str or bytes");
        }
        out.push_back(std::move(t));
    }
    return out;
}

// New texts replace the picture's texts; its notes stay.
void setTexts(zarvel::Picture& pic, const py::object& given)
{
    std::vector<zarvel::Text> texts = textsFrom(given);
    for (const zarvel::Text& t : pic.texts)
        if (isNote(t)) texts.push_back(t);
    pic.texts = std::move(texts);
}

// salvage: a damaged picture gives what its data holds, with a "Note".
zarvel::Picture openAny(const py::object& source, bool salvage)
{
    zarvel::ReadOptions options;
    options.salvage = salvage;
    if (py::isinstance<py::bytes>(source) || py::isinstance<py::bytearray>(source) ||
        py::isinstance<py::memoryview>(source)) {
        py::buffer_info buf = py::buffer(source).request();
        zarvel::Bytes bytes{static_cast<const uint8_t*>(buf.ptr), static_cast<size_t>(buf.size * buf.itemsize)};
        py::gil_scoped_release release;
        return zarvel::read(bytes, options);
    }
    std::string path = py::str(py::module_::import("os").attr("fspath")(source));
    py::gil_scoped_release release;
    return zarvel::readFile(path, options);
}

// A picture from NumPy pixels: (H, W, 3) uint8 as direct colour; (H, W)
// uint8 indices into `palette` (a list of (r, g, b)), or grey levels without one.
zarvel::Picture pictureOfArray(const py::object& pixels, const py::object& palette, const py::object& texts)
{
    auto a = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(pixels);
    if (!a || (a.ndim() != 2 && !(a.ndim() == 3 && a.shape(2) == 3)))
        throw py::type_error("expected a uint8 array of shape (H, W) or (H, W, 3)");
    zarvel::Picture pic;
    pic.info.width = static_cast<uint32_t>(a.shape(1));
    pic.info.height = static_cast<uint32_t>(a.shape(0));
    pic.info.bitCount = a.ndim() == 2 ? 8 : 24;
    if (a.ndim() == 2 && palette.is_none())
        for (int i = 0; i < 256; ++i) pic.palette.push_back({uint8_t(i), uint8_t(i), uint8_t(i)});
    else if (a.ndim() == 2)
        for (const py::handle& c : palette) {
            auto [r, g, b] = c.cast<std::tuple<uint8_t, uint8_t, uint8_t>>();
            pic.palette.push_back({r, g, b});
        }
    else if (!palette.is_none())
        throw py::type_error("a palette goes with (H, W) indices, not RGB pixels");
    if (a.ndim() == 2 && (pic.palette.empty() || pic.palette.size() > 256))
        throw py::value_error("a palette has 1 to 256 colours");
    pic.info.colours = static_cast<unsigned>(pic.palette.size());
    if (a.ndim() == 2) pic.info.bitCount = pic.info.colours <= 16 ? 4 : 8;
    pic.pixels.assign(a.data(), a.data() + a.size());
    if (!texts.is_none()) setTexts(pic, texts);
    return pic;
}

// The picture to write; texts given to save() replace the picture's.
zarvel::Picture pictureFrom(const py::object& obj, const py::object& texts)
{
    zarvel::Picture pic = py::isinstance<zarvel::Picture>(obj) ? obj.cast<zarvel::Picture>()
                                                                    : pictureOfArray(obj, py::none(), py::none());
    if (!texts.is_none()) setTexts(pic, texts);
    return pic;
}

zarvel::FitOptions reduceOptions(unsigned colours, bool dither)
{
    if (colours < 2 || colours > 256) throw py::value_error("colours is 2 to 256");
    zarvel::FitOptions o;
    o.reduce.colours = colours;
    o.reduce.dither = dither ? zvtools::Dither::FloydSteinberg : zvtools::Dither::None;
#ifdef ZV_HAVE_REDUCE
    o.reducer = zvtools::reduceColours;
#endif
    return o;
}

FOURCC formatFor(const py::object& format, const std::string& path)
{
    FOURCC fcc = format.is_none() ? zarvel::formatByExtension(path) : zarvel::formatByName(py::str(format));
    if (!fcc)
        throw zarvel::Error(format.is_none() ? "no installed format for the extension of " + path
                                                : "no installed format named '" + std::string(py::str(format)) + "'");
    return fcc;
}

zarvel::Options optionsOf(const py::kwargs& kwargs)
{
    zarvel::Options options;
    for (const auto& [key, value] : kwargs) options[py::str(key)] = py::str(value);
    return options;
}

void save(const py::object& obj, const py::object& path, const py::object& format, const py::object& texts,
          unsigned colours, bool dither, const py::kwargs& kwargs)
{
    std::string file = py::str(py::module_::import("os").attr("fspath")(path));
    zarvel::Picture pic = pictureFrom(obj, texts);
    FOURCC fcc = formatFor(format, file);
    zarvel::Options options = optionsOf(kwargs);
    zarvel::FitOptions reduce = reduceOptions(colours, dither);
    py::gil_scoped_release release;
    zarvel::writeFile(file, fcc, zarvel::fitForWriting(fcc, pic, reduce), options);
}

py::bytes encode(const py::object& obj, const std::string& format, const py::object& texts, unsigned colours,
                 bool dither, const py::kwargs& kwargs)
{
    zarvel::Picture pic = pictureFrom(obj, texts);
    FOURCC fcc = formatFor(py::str(format), "");
    zarvel::Options options = optionsOf(kwargs);
    zarvel::FitOptions reduce = reduceOptions(colours, dither);
    std::vector<uint8_t> bytes;
    {
        py::gil_scoped_release release;
        bytes = zarvel::write(fcc, zarvel::fitForWriting(fcc, pic, reduce), options);
    }
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::object identify(const py::buffer& data)
{
    py::buffer_info buf = data.request();
    FOURCC fcc = zarvel::identify({static_cast<const uint8_t*>(buf.ptr), static_cast<size_t>(buf.size * buf.itemsize)});
    if (!fcc) return py::none();
    return py::str(zarvel::labelOf(fcc));
}

py::list formats()
{
    py::list out;
    for (const zarvel::Format& f : zarvel::formats()) {
        py::dict d;
        d["name"] = f.label;
        d["description"] = f.name;
        d["extension"] = f.extension;
        d["can_read"] = f.canRead;
        d["can_write"] = f.canWrite;
        out.append(d);
    }
    return out;
}

} // namespace

PYBIND11_MODULE(_zarvel, m)
{
    m.doc() = "Pictures through the zarvel MMIO host and its installed format modules";
    py::register_exception<zarvel::Error>(m, "Error", PyExc_ValueError);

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
        .def_property_readonly("notes", &notesOf, "damage notes of the decoding (data that ended early, ...)")
        .def_property_readonly("raw_texts", &rawTextsOf, "list of (key, bytes as stored, code page), notes included")
        .def("to_rgb", &rgbOf, "RGB pixels (H, W, 3), top row first")
        .def("__repr__", [](const zarvel::Picture& p) {
            return "<zarvel.Picture " + zarvel::labelOf(p.info.format) + " " + std::to_string(p.info.width) + "x" +
                   std::to_string(p.info.height) + " " + std::to_string(p.info.bitCount) + "-bit>";
        });

    m.def("open", &openAny, py::arg("source"), py::kw_only(), py::arg("salvage") = false,
          "Opens a picture from a path or from bytes; with salvage=True a damaged one gives the rows its data "
          "holds, and a 'Note' text says what was lost");
    m.def("save", &save, py::arg("picture"), py::arg("path"), py::arg("format") = py::none(), py::kw_only(),
          py::arg("texts") = py::none(), py::arg("colours") = 256, py::arg("dither") = true,
          "Saves a Picture or uint8 array. texts (a dict or (key, value) pairs) replace the picture's; a format that "
          "holds fewer colours gets at most `colours` (dithered unless dither=False); other keywords are the "
          "format's option keys (Comment='...'), which win over texts of the same key");
    m.def("encode", &encode, py::arg("picture"), py::arg("format"), py::kw_only(), py::arg("texts") = py::none(),
          py::arg("colours") = 256, py::arg("dither") = true, "The file bytes save() would write");
    m.def("identify", &identify, py::arg("data"), "Format name of the bytes, or None");
    m.def("formats", &formats, "The installed formats");
}
