// The zarvel Python module: pictures opened and saved through MMIO and the
// installed format modules, pixels handed over as NumPy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <zvpicture.h>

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

py::list paletteOf(const zvpicture::Picture& pic)
{
    py::list out;
    for (const zvpicture::Colour& c : pic.palette) out.append(py::make_tuple(c.r, c.g, c.b));
    return out;
}

py::array_t<uint8_t> pixelsOf(const zvpicture::Picture& pic)
{
    return arrayOf(pic.pixels, pic.info.width, pic.info.height, !pic.indexed());
}

py::array_t<uint8_t> rgbOf(const zvpicture::Picture& pic)
{
    return arrayOf(zvpicture::toRgb(pic), pic.info.width, pic.info.height, true);
}

zvpicture::Picture openAny(const py::object& source)
{
    if (py::isinstance<py::bytes>(source) || py::isinstance<py::bytearray>(source) ||
        py::isinstance<py::memoryview>(source)) {
        py::buffer_info buf = py::buffer(source).request();
        zvpicture::Bytes bytes{static_cast<const uint8_t*>(buf.ptr), static_cast<size_t>(buf.size * buf.itemsize)};
        py::gil_scoped_release release;
        return zvpicture::read(bytes);
    }
    std::string path = py::str(py::module_::import("os").attr("fspath")(source));
    py::gil_scoped_release release;
    return zvpicture::readFile(path);
}

// A picture from NumPy pixels: (H, W, 3) uint8 as direct colour; (H, W)
// uint8 indices into `palette` (a list of (r, g, b)), or grey levels without one.
zvpicture::Picture pictureOfArray(const py::object& pixels, const py::object& palette)
{
    auto a = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(pixels);
    if (!a || (a.ndim() != 2 && !(a.ndim() == 3 && a.shape(2) == 3)))
        throw py::type_error("expected a uint8 array of shape (H, W) or (H, W, 3)");
    zvpicture::Picture pic;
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
    return pic;
}

zvpicture::Picture pictureFrom(const py::object& obj)
{
    if (py::isinstance<zvpicture::Picture>(obj)) return obj.cast<zvpicture::Picture>();
    return pictureOfArray(obj, py::none());
}

FOURCC formatFor(const py::object& format, const std::string& path)
{
    FOURCC fcc = format.is_none() ? zvpicture::formatByExtension(path) : zvpicture::formatByName(py::str(format));
    if (!fcc)
        throw zvpicture::Error(format.is_none() ? "no installed format for the extension of " + path
                                                : "no installed format named '" + std::string(py::str(format)) + "'");
    return fcc;
}

zvpicture::Options optionsOf(const py::kwargs& kwargs)
{
    zvpicture::Options options;
    for (const auto& [key, value] : kwargs) options[py::str(key)] = py::str(value);
    return options;
}

void save(const py::object& obj, const py::object& path, const py::object& format, const py::kwargs& kwargs)
{
    std::string file = py::str(py::module_::import("os").attr("fspath")(path));
    zvpicture::Picture pic = pictureFrom(obj);
    FOURCC fcc = formatFor(format, file);
    zvpicture::Options options = optionsOf(kwargs);
    py::gil_scoped_release release;
    zvpicture::writeFile(file, fcc, pic, options);
}

py::bytes encode(const py::object& obj, const std::string& format, const py::kwargs& kwargs)
{
    zvpicture::Picture pic = pictureFrom(obj);
    FOURCC fcc = formatFor(py::str(format), "");
    zvpicture::Options options = optionsOf(kwargs);
    std::vector<uint8_t> bytes;
    {
        py::gil_scoped_release release;
        bytes = zvpicture::write(fcc, pic, options);
    }
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::object identify(const py::buffer& data)
{
    py::buffer_info buf = data.request();
    FOURCC fcc = zvpicture::identify({static_cast<const uint8_t*>(buf.ptr), static_cast<size_t>(buf.size * buf.itemsize)});
    if (!fcc) return py::none();
    return py::str(zvpicture::labelOf(fcc));
}

py::list formats()
{
    py::list out;
    for (const zvpicture::Format& f : zvpicture::formats()) {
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
    py::register_exception<zvpicture::Error>(m, "Error", PyExc_ValueError);

    py::class_<zvpicture::Picture>(m, "Picture")
        .def(py::init(&pictureOfArray), py::arg("pixels"), py::arg("palette") = py::none(),
             "A picture to save: (H, W, 3) RGB, or (H, W) indices with a palette of (r, g, b)")
        .def_property_readonly("width", [](const zvpicture::Picture& p) { return p.info.width; })
        .def_property_readonly("height", [](const zvpicture::Picture& p) { return p.info.height; })
        .def_property_readonly("bit_count", [](const zvpicture::Picture& p) { return p.info.bitCount; })
        .def_property_readonly("format", [](const zvpicture::Picture& p) { return zvpicture::labelOf(p.info.format); })
        .def_property_readonly("palette", &paletteOf, "list of (r, g, b); empty for direct colour")
        .def_property_readonly("pixels", &pixelsOf, "uint8 indices (H, W) or RGB (H, W, 3), top row first")
        .def("to_rgb", &rgbOf, "RGB pixels (H, W, 3), top row first")
        .def("__repr__", [](const zvpicture::Picture& p) {
            return "<zarvel.Picture " + zvpicture::labelOf(p.info.format) + " " + std::to_string(p.info.width) + "x" +
                   std::to_string(p.info.height) + " " + std::to_string(p.info.bitCount) + "-bit>";
        });

    m.def("open", &openAny, py::arg("source"), "Opens a picture from a path or from bytes");
    m.def("save", &save, py::arg("picture"), py::arg("path"), py::arg("format") = py::none(),
          "Saves a Picture or uint8 array; options are the format's keys (Comment='...')");
    m.def("encode", &encode, py::arg("picture"), py::arg("format"), "The file bytes save() would write");
    m.def("identify", &identify, py::arg("data"), "Format name of the bytes, or None");
    m.def("formats", &formats, "The installed formats");
}
