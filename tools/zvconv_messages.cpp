// The libraries behind some IOProcs (libjpeg, libpng) print their own
// messages on standard error. While a picture is read or written, standard
// error goes into an anonymous memory file; afterwards every line is printed
// as "zvconv: FILE: line", like the tool's own messages.
#include "zvconv.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace zvconv {

namespace {

std::string readAll(int fd)
{
    std::string text;
    if (::lseek(fd, 0, SEEK_SET) != 0) return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

void printPrefixed(const std::string& file, const std::string& text, const std::vector<std::string>& dropped)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        bool drop = std::find(dropped.begin(), dropped.end(), line) != dropped.end();
        if (!line.empty() && !drop) warn(file, line, true);
        at = end + 1;
    }
}

} // namespace

LibraryMessages::LibraryMessages(std::string file, bool print) : file_(std::move(file)), print_(print)
{
    std::fflush(stderr);
    capture_ = ::memfd_create("zvconv-messages", MFD_CLOEXEC);
    if (capture_ < 0) return;
    saved_ = ::dup(STDERR_FILENO);
    if (saved_ < 0 || ::dup2(capture_, STDERR_FILENO) < 0) {
        if (saved_ >= 0) ::close(saved_);
        ::close(capture_);
        capture_ = saved_ = -1;
    }
}

LibraryMessages::~LibraryMessages()
{
    if (capture_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::string text = readAll(capture_);
    ::close(capture_);
    if (print_) printPrefixed(file_, text, dropped_);
}

} // namespace zvconv
