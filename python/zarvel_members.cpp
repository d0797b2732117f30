// The members of archives and disk images for Python: listing, and the
// tests walk() makes as it goes.
#include <zarvel/members.h>
#include <zarvel/picture.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

// Registers three functions that follow one pattern: Python objects become C++ strings first, the
// library call then runs without the GIL, and Python results are built once the GIL is back.
void addMembers(py::module_& m)
{
    m.def(
        "members",
        [](const py::object& path) {
            std::string p = py::str(py::module_::import("os").attr("fspath")(path));
            zarvel::Listing l;
            {
                // Its block must end before the list below is built, as creating Python objects
                // needs the GIL.
                py::gil_scoped_release release;
                l = zarvel::listMembers(p);
            }
            // Only names and sizes are copied out, so the result stays valid after the listing is
            // gone.
            py::list out;
            for (const zarvel::Member& e : l.members) out.append(py::make_tuple(e.name, e.path, e.size, e.directory));
            return py::make_tuple(out, l.notes);
        },
        py::arg("path"),
        "The members of an archive or disk image (a file or compound name), reading none of them: "
        "([(name, compound name, size, is_folder)], [notes])");
    m.def(
        "is_container",
        [](const std::string& path) {
            py::gil_scoped_release release;
            return zarvel::isContainer(path);
        },
        py::arg("path"), "Whether a file or member is an archive or disk image");
    m.def(
        "identify_file",
        [](const std::string& path) -> py::object {
            FOURCC fcc;
            {
                py::gil_scoped_release release;
                fcc = zarvel::identifyFile(path);
            }
            // A zero FOURCC means no format was recognised and becomes None, not an error.
            return fcc ? py::object(py::str(zarvel::labelOf(fcc))) : py::object(py::none());
        },
        py::arg("path"), "Format name of a file or member, or None");
}
