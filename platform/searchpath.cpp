// Path search over a ';'-separated list of directories.
#include "host.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace {

bool isRegularFile(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string joinPath(const std::string& dir, const char* file)
{
    if (!dir.empty() && dir.back() == '/') return dir + file;
    return dir + "/" + file;
}

ULONG copyResult(const std::string& path, char* buf, ULONG cb)
{
    // The terminating NUL counts: a path of 10 characters needs cb of at least 11. When it does
    // not fit, buf is left untouched.
    if (path.size() + 1 > cb) return ERROR_BUFFER_OVERFLOW;
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return NO_ERROR;
}

// Tries the directories in list order, skipping empty elements: "/a;;/b" with file "x" tests
// "/a/x", then "/b/x". The first regular file decides the result, so one whose path is too long
// for buf ends the search with an overflow error.
ULONG searchList(const char* list, const char* file, char* buf, ULONG cb)
{
    const char* p = list;
    while (*p) {
        const char* end = std::strchr(p, ';');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (len) {
            std::string candidate = joinPath(std::string(p, len), file);
            if (isRegularFile(candidate)) return copyResult(candidate, buf, cb);
        }
        if (!end) break;
        p = end + 1;
    }
    return ERROR_FILE_NOT_FOUND;
}

} // namespace

extern "C" ULONG DosSearchPath(ULONG flags, const char* pszPathOrName, const char* pszFile, char* pBuf, ULONG cbBuf)
{
    // A null buffer passes only with cbBuf 0; copyResult then reports overflow before it reaches
    // its memcpy.
    if (flags != 0 || !pszPathOrName || !pszFile || !*pszFile || (!pBuf && cbBuf)) return ERROR_INVALID_PARAMETER;
    try {
        return searchList(pszPathOrName, pszFile, pBuf, cbBuf);
    } catch (...) {
        return ERROR_FILE_NOT_FOUND;
    }
}
