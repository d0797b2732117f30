// Builds without libarchive read disk images only.
#include "container.h"

namespace zvbox {

std::unique_ptr<Container> openArchive(SourcePtr) { return nullptr; }

} // namespace zvbox
