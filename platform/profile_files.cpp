// The settings file on disk: read whole (up to its size limit), replaced
// atomically (temporary file in the same directory, fsync, rename), a
// damaged one kept before it is replaced, and the lock that serialises
// writers in several processes.
#include "profile_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zvprofile {

namespace {

constexpr off_t kMaxProfileBytes = 16 * 1024 * 1024;

bool readAll(int fd, std::string& text)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, static_cast<size_t>(n));
    }
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string directoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void syncDirectory(const std::string& path)
{
    int fd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

mode_t fileMode(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    return 0644;
}

bool writeTemp(int fd, const std::string& text, mode_t mode)
{
    return writeAll(fd, text) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
}

} // namespace

namespace {

constexpr char kTempMark[] = ".tmp-"; // "<path>.tmp-XXXXXX", a writer's temporary

// Temporaries a killed writer left beside path. Called with the writers'
// lock held, so no other writer is using one.
void removeStaleTemporaries(const std::string& path)
{
    std::string dir = directoryOf(path), prefix = path.substr(path.rfind('/') + 1) + kTempMark;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) stale.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : stale) ::unlink((dir + "/" + name).c_str());
}

} // namespace

bool replaceAtomically(const std::string& path, const std::string& text)
{
    removeStaleTemporaries(path);
    std::string temp = path + kTempMark + "XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    bool ok = writeTemp(fd, text, fileMode(path));
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        int why = errno; // the caller names the system's reason
        ::unlink(temp.c_str());
        errno = why;
        return false;
    }
    syncDirectory(path);
    return true;
}

namespace {

bool copyFile(const std::string& from, const std::string& to)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno == ENOENT;
    std::string text;
    bool ok = readAll(in, text);
    ::close(in);
    if (!ok) return false;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return false;
    ok = writeAll(out, text) && ::fsync(out) == 0;
    ok = (::close(out) == 0) && ok;
    if (!ok) ::unlink(to.c_str());
    return ok;
}

} // namespace

// Keeps the damaged file under the first free name "<path>.damaged",
// "<path>.damaged.1", ...: never over an earlier copy.
bool keepDamaged(const std::string& path)
{
    for (int n = 0; n < 100; ++n) {
        std::string name = path + ".damaged" + (n ? "." + std::to_string(n) : std::string());
        if (::link(path.c_str(), name.c_str()) == 0) return true;
        if (errno == ENOENT) return true; // nothing left to keep
        if (errno == EEXIST) continue;
        struct stat st{};
        if (::stat(name.c_str(), &st) == 0) continue;
        return copyFile(path, name);
    }
    return false;
}

namespace {

// Reads path; a missing file reads as empty. False when it cannot be used.
bool readText(const std::string& path, std::string& text, bool& tooLarge)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode)) return false;
    if (st.st_size > kMaxProfileBytes) {
        tooLarge = true;
        return true;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    text.reserve(static_cast<size_t>(st.st_size));
    bool ok = readAll(fd, text);
    ::close(fd);
    return ok;
}

} // namespace

bool createIfMissing(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno != ENOENT) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return ::close(fd) == 0;
    return errno == EEXIST;
}

bool loadDocument(const std::string& path, Document& doc, bool& damaged)
{
    std::string text;
    bool tooLarge = false;
    if (!readText(path, text, tooLarge)) return false;
    damaged = tooLarge || !parseDocument(std::move(text), doc);
    if (damaged) doc = Document{};
    return true;
}

std::string resolvedPath(const char* path)
{
    struct stat st{};
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(path, nullptr);
        if (real) {
            std::string resolved = real;
            std::free(real);
            return resolved;
        }
    }
    return path;
}

namespace {

bool namesFile(const std::string& name, int fd)
{
    struct stat held{}, named{};
    return ::fstat(fd, &held) == 0 && ::stat(name.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace

// An exclusive flock on "<path>.lock" for one read-modify-write. The holder
// removes the lock file before it lets go, so the settings directory keeps
// no stray file; a waiter that then gets the lock of the removed file sees
// that the name no longer leads to it and queues on the new one. Each turn
// of the loop waits for another writer's completed write, so it cannot spin.
WriterLock::WriterLock(const std::string& path) : name_(path + ".lock")
{
    for (;;) {
        // flock needs no write access to the lock file, only to the directory.
        fd_ = ::open(name_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0) return;
        int rc;
        do rc = ::flock(fd_, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc == 0 && namesFile(name_, fd_)) return;
        ::close(fd_);
        fd_ = -1;
        if (rc != 0) return;
    }
}

WriterLock::~WriterLock()
{
    if (fd_ < 0) return;
    int why = errno; // a failed write's reason outlives the lock
    ::unlink(name_.c_str());
    ::close(fd_);
    errno = why;
}

} // namespace zvprofile
