// zvconv and containers: `zvconv ls` and the pictures of archives and disk
// images as batch sources (zvconv_members.cpp).
#ifndef ZARVEL_ZVCONV_MEMBERS_H
#define ZARVEL_ZVCONV_MEMBERS_H

#include <string>
#include <vector>

namespace zvconv {

struct LsArgs {
    std::vector<std::string> files;
    bool all = false;  // every member, each identified by content
    bool json = false;
};
LsArgs parseLs(const std::vector<std::string>& args); // zvconv_cli.cpp
int commandLs(const std::vector<std::string>& args);

// A picture inside a container, for a batch.
struct MemberSource {
    std::string path;      // its compound name
    std::string subfolder; // under --out-dir: the container's name and the member's folders
    std::string leaf;      // the member's own file name
};
// Whether a batch source is a container to descend into.
bool isContainerSource(const std::string& path);
// Every picture in the container at path (nested ones too), mirrored under
// subfolder/<container name>/; what is no picture goes to skipped, the
// container's notes are printed as warnings.
void containerSources(const std::string& path, const std::string& subfolder, std::vector<MemberSource>& out,
                      std::vector<std::string>& skipped);
// A compound name's own file name ("GIRL.MAG" of disk.d88+PICS/GIRL.MAG)
// and the folder of the real file holding it; empty for a plain file.
std::string memberLeaf(const std::string& path);
std::string containerFolder(const std::string& path);
// Whether dst, after resolving "." and "..", lies under dir.
bool staysUnder(const std::string& dir, const std::string& dst);

} // namespace zvconv

#endif
