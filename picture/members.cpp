// Members of archives and disk images, through the container storage
// systems of the host layer.
#include <zarvel/containers.h>
#include <zarvel/members.h>

#include <sys/stat.h>

#include <cstdio>

namespace zarvel {

namespace {

// Lists what a container holds and walks it down through nested containers, naming a member as the
// container's path, "+" and the member's name. The host layer's listing call reports members and
// notes through C callbacks, whose data pointer carries a Collected; its prefix must be set before
// the listing starts. The walk feeds each member path back into the same listing, so nesting needs
// no unpacking here.
struct Collected {
    Listing listing;
    std::string prefix;
};

int collect(const ZVMEMBER* m, void* data)
{
    auto* c = static_cast<Collected*>(data);
    c->listing.members.push_back({m->pszName, c->prefix + m->pszName, m->cbSize, m->fDirectory != 0});
    return 1;
}

void collectNote(const char* note, void* data) { static_cast<Collected*>(data)->listing.notes.push_back(note); }

// Returning 0 ends the listing at the first member, so isContainer need not go through them all.
int stopAtFirst(const ZVMEMBER*, void*) { return 0; }

ULONG listInto(const std::string& path, Collected& c)
{
    c.prefix = path + "+";
    return mmioZvListContainer(path.c_str(), collect, collectNote, &c);
}

// Members too deeply nested are no containers to the host layer, which
// says so in a note; they are then tried as pictures.
bool walkInto(const std::string& path, const std::function<bool(const std::string&)>& each,
              const std::function<void(const std::string&)>& notes)
{
    Collected c;
    ULONG r = listInto(path, c);
    // Notes are passed on before the result is checked, so those of a failed listing still reach
    // the caller.
    if (notes)
        for (const std::string& n : c.listing.notes) notes(path + ": " + n);
    // A container that cannot be listed counts as "go on": its siblings are still visited.
    if (r != 0) return true;
    for (const Member& m : c.listing.members) {
        if (m.directory) continue;
        // A container first: an archive storing a picture uncompressed may
        // also pass for the picture.
        bool more = isContainer(m.path) ? walkInto(m.path, each, notes) : identifyFile(m.path) == 0 || each(m.path);
        // Only a false from `each` gets here, and it ends the walk at every level above too.
        if (!more) return false;
    }
    return true;
}

} // namespace

Listing listMembers(const std::string& path)
{
    Collected c;
    ULONG r = listInto(path, c);
    if (r == MMIOERR_FILE_NOT_FOUND) throw Error("no such file or member");
    if (r == MMIOERR_UNKNOWN_FORMAT) throw Error("not an archive or disk image");
    if (r != 0) throw Error("cannot list the container");
    return c.listing;
}

bool isContainer(const std::string& path) { return mmioZvListContainer(path.c_str(), stopAtFirst, nullptr, nullptr) == 0; }

bool isMember(const std::string& path)
{
    struct stat st{};
    // A file that exists under the full name wins, even with a "+" in it.
    if (::stat(path.c_str(), &st) == 0) return false;
    FOURCC fcc = 0;
    return mmioIdentifyStorageSystem(path.c_str(), nullptr, &fcc) == 0 && (fcc == FOURCC_ARC || fcc == FOURCC_DSK);
}

uint64_t memberSize(const std::string& path)
{
    MMIOINFO info{};
    if (!isMember(path) || mmioIdentifyStorageSystem(path.c_str(), nullptr, &info.fccIOProc) != 0) return 0;
    HMMIO h = mmioOpen(path.c_str(), &info, MMIO_READ);
    if (!h) return 0;
    LONG end = mmioSeek(h, 0, SEEK_END);
    mmioClose(h, 0);
    // An empty member and a failed seek both give 0.
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

std::vector<std::string> memberNotes()
{
    std::vector<std::string> out;
    std::string text = mmioZvMemberNotes();
    // "a\nb\n" gives "a" and "b": after "b" `at` is 4, the size, so no empty note follows.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

void walkContainer(const std::string& path, const std::function<bool(const std::string&)>& each,
                   const std::function<void(const std::string&)>& notes)
{
    walkInto(path, each, notes);
}

} // namespace zarvel
