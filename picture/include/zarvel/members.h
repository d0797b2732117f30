// Pictures inside archives and disk images: listing a container's members
// and naming them. A member is opened like any file by its compound name
// CONTAINER+PATH/INSIDE (Reader::open, readFile, peek all take one).
#ifndef ZARVEL_MEMBERS_H
#define ZARVEL_MEMBERS_H

#include <zarvel/picture.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zarvel {

struct Member {
    std::string name; // the path inside the container, UTF-8
    std::string path; // the compound name that opens it
    uint64_t size = 0; // declared bytes; 0 for a folder
    bool directory = false;
};

struct Listing {
    std::vector<Member> members;    // the container's order
    std::vector<std::string> notes; // damage found, names changed
};

// The members of the container a file or compound name holds, reading no
// member's data. Throws Error when it holds none or cannot be read.
Listing listMembers(const std::string& path);
// Whether the bytes of a file or member are an archive or disk image.
bool isContainer(const std::string& path);
// Whether a name is a compound name of an existing member (not a file).
bool isMember(const std::string& path);
// The bytes of a member named by a compound name; 0 when it names none.
uint64_t memberSize(const std::string& path);
// The damage notes the last open of a member on this thread gave.
std::vector<std::string> memberNotes();

// Every picture inside a container (nested ones too, to the nesting bound),
// depth first in the container's order: each(compound name) returns false
// to stop. notes(text) gets damage and changed names. The members are read
// one at a time, as they are identified.
void walkContainer(const std::string& path, const std::function<bool(const std::string&)>& each,
                   const std::function<void(const std::string&)>& notes = {});

} // namespace zarvel

#endif
