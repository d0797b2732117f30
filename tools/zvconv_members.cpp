// zvconv ls: what an archive or disk image holds, pictures first; and the
// pictures inside containers as the sources of a batch.
#include "zvconv.h"
#include "zvconv_members.h"

#include <zarvel/members.h>

#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <sstream>

namespace zvconv {

namespace {

namespace fs = std::filesystem;

// One line of the listing. What it is follows from info.format first, then member.directory, then
// container, the order kindOf and printRow both test.
struct Row {
    zarvel::Member member;
    zarvel::Info info;      // format 0: no picture
    bool container = false; // a container inside (ls --all)
};

// The member's header, when a format takes it.
bool peekMember(const zarvel::Member& m, zarvel::Info* info)
{
    // An error while peeking only means that the member is no picture, so one broken member does
    // not end the listing.
    try {
        *info = zarvel::peek(m.path);
        return info->format != 0;
    } catch (const zarvel::Error&) {
        return false;
    }
}

// Pictures first, in the container's order; then, with --all, the rest.
// Without --all only members whose extension a format claims are read.
std::vector<Row> rowsOf(const zarvel::Listing& listing, bool all)
{
    std::vector<Row> pictures, others;
    for (const zarvel::Member& m : listing.members) {
        Row r{m, {}, false};
        // Folders are never peeked at. Without --all a name such as "readme.txt" is passed over
        // unread unless a format claims its extension.
        bool candidate = !m.directory && (all || formatByExtension(m.name) != 0);
        if (candidate && peekMember(m, &r.info)) {
            pictures.push_back(r);
        } else if (all) {
            // Asked only of members that did not pass as a picture. collectFrom asks in the
            // opposite order, so a member that is both is listed here as a picture but descended
            // into in a batch.
            r.container = !m.directory && zarvel::isContainer(m.path);
            others.push_back(r);
        }
    }
    // Both groups keep the container's order; only the pictures move to the front.
    pictures.insert(pictures.end(), others.begin(), others.end());
    return pictures;
}

std::string kindOf(const Row& r)
{
    if (r.info.format) return "picture";
    if (r.member.directory) return "folder";
    return r.container ? "container" : "file";
}

void printRow(const Row& r)
{
    const zarvel::Member& m = r.member;
    std::cout << m.name;
    // Tests in the same order as kindOf; a new kind has to be added in both.
    if (r.info.format)
        std::cout << " " << formatLabel(r.info.format) << " " << r.info.width << "x" << r.info.height << " "
                  << r.info.bitCount << "-bit";
    else if (m.directory)
        std::cout << "/ folder";
    else if (r.container)
        std::cout << " container";
    else
        std::cout << " -";
    if (!m.directory) std::cout << " " << m.size << " bytes";
    std::cout << "\n";
}

std::string rowJson(const Row& r)
{
    std::ostringstream o;
    // The kind is one of kindOf's fixed words and needs no escaping; name and path come from the
    // container and do.
    o << "{\"name\": " << jsonString(r.member.name) << ", \"path\": " << jsonString(r.member.path)
      << ", \"kind\": \"" << kindOf(r) << "\", \"size\": " << r.member.size;
    // Only pictures have these keys, as for other members the info was never filled.
    if (r.info.format)
        o << ", \"format\": " << jsonString(formatLabel(r.info.format)) << ", \"width\": " << r.info.width
          << ", \"height\": " << r.info.height << ", \"bitCount\": " << r.info.bitCount;
    o << "}";
    return o.str();
}

std::string listingJson(const std::string& path, const std::vector<Row>& rows, const std::vector<std::string>& notes)
{
    std::ostringstream o;
    o << "{\"container\": " << jsonString(path) << ", \"members\": [";
    for (size_t i = 0; i < rows.size(); ++i) o << (i ? ", " : "") << rowJson(rows[i]);
    o << "], \"notes\": [";
    for (size_t i = 0; i < notes.size(); ++i) o << (i ? ", " : "") << jsonString(notes[i]);
    o << "]}";
    return o.str();
}

zarvel::Listing listOrFail(const std::string& path)
{
    // The commands here catch Failure, so the library's error is turned into one that carries the
    // path.
    try {
        return zarvel::listMembers(path);
    } catch (const zarvel::Error& e) {
        throw Failure(path, e.what());
    }
}

std::string folderOf(const std::string& name)
{
    // "PICS/GIRL.MAG" gives "PICS"; a name without a slash gives an empty folder, which joined()
    // then leaves out.
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

std::string joined(const std::string& a, const std::string& b)
{
    // An empty part adds no slash; otherwise a member at the top level would get a path starting
    // or ending with one.
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "/" + b;
}

bool identified(const std::string& path)
{
    return zarvel::identifyFile(path) != 0;
}

// The longest prefix of a compound name that is a file; the name itself
// when it is one or has none.
std::string realFileOf(const std::string& path)
{
    struct stat st{};
    // Goes from the last '+' to the left, so the longest prefix is tried first and a '+' inside a
    // member's name is passed over when no such file exists. Stopping at 0 rules out an empty
    // prefix and keeps at - 1 from wrapping round.
    for (size_t at = path.rfind('+'); at != std::string::npos && at > 0; at = path.rfind('+', at - 1))
        if (::stat(path.substr(0, at).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path.substr(0, at);
    return path;
}

} // namespace

int commandLs(const std::vector<std::string>& args)
{
    LsArgs a = parseLs(args);
    int status = kExitOk;
    for (const std::string& path : a.files) {
        try {
            zarvel::Listing listing = listOrFail(path);
            std::vector<Row> rows = rowsOf(listing, a.all);
            if (a.json) {
                std::cout << listingJson(path, rows, listing.notes) << "\n" << std::flush;
                // The notes are already part of the JSON line, so they are not printed as warnings
                // too.
                continue;
            }
            if (a.files.size() > 1) std::cout << path << ":\n";
            for (const Row& r : rows) printRow(r);
            for (const std::string& n : listing.notes) warn(path, n);
        } catch (const Failure& f) {
            if (a.json) std::cout << "{\"container\": " << jsonString(path) << ", \"error\": " << jsonString(f.what()) << "}\n";
            printFailure(f);
            status = kExitFailed;
        }
    }
    return status;
}

bool isContainerSource(const std::string& path) { return zarvel::isContainer(path); }

namespace {

// The pictures of one container, mirrored under here/.
void collectFrom(const std::string& path, const std::string& here, std::vector<MemberSource>& out,
                 std::vector<std::string>& skipped)
{
    // A Failure from a nested container is not caught here: it ends the whole collection, while
    // out and skipped keep what was added before.
    zarvel::Listing listing = listOrFail(path);
    for (const std::string& n : listing.notes) warn(path, n);
    // Each level extends the mirrored folder. If a.zip holds PICS/b.zip with x/c.bmp in it, the
    // picture gets the subfolder "a.zip/PICS/b.zip/x" and the leaf "c.bmp".
    for (const zarvel::Member& m : listing.members) {
        if (m.directory) continue;
        // A container first: an archive storing a picture uncompressed may
        // also pass for the picture.
        if (zarvel::isContainer(m.path))
            collectFrom(m.path, joined(here, m.name), out, skipped);
        else if (identified(m.path))
            out.push_back({m.path, joined(here, folderOf(m.name)), fs::path(m.name).filename().string()});
        else
            skipped.push_back(m.path);
    }
}

} // namespace

void containerSources(const std::string& path, const std::string& subfolder, std::vector<MemberSource>& out,
                      std::vector<std::string>& skipped)
{
    // The leaf is empty for a container that is a file on disk, whose own file name is used then;
    // a nested one is named after its member.
    std::string leaf = memberLeaf(path);
    collectFrom(path, joined(subfolder, leaf.empty() ? fs::path(path).filename().string() : leaf), out, skipped);
}

std::string memberLeaf(const std::string& path)
{
    std::string real = realFileOf(path);
    // Equal lengths mean that no shorter prefix is a file, so the path is not a compound name.
    if (real.size() == path.size()) return {};
    size_t cut = path.find_last_of("+/");
    // For "a.zip+b.zip+x.bmp" with a.zip on disk, real has 5 characters and the last separator is
    // at 11, which leaves "x.bmp".
    return cut < real.size() ? path.substr(real.size() + 1) : path.substr(cut + 1);
}

// Goes through the real file first, because the last slash of a compound name may belong to a
// folder inside the container.
std::string containerFolder(const std::string& path) { return dirName(realFileOf(path)); }

bool staysUnder(const std::string& dir, const std::string& dst)
{
    // Works on the text of the paths alone and never looks at the disk, so dst need not exist yet.
    // With dir "out", "out/a/../b" becomes "b" and passes, while "out/../x" becomes "../x" and is
    // refused. An absolute path against a relative one gives an empty result, also refused.
    fs::path rel = fs::path(dst).lexically_normal().lexically_relative(fs::path(dir).lexically_normal());
    return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}

} // namespace zvconv
