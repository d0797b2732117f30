// Writing a destination without ever leaving half of it: the picture is
// written into a temporary folder beside the destination, under the
// destination's own name (formats such as PIC2 store the file's base name),
// and renamed into place only when the whole file is written. Thumbnails
// are the exception: their destination is written in place (writeInPlace).
#include "zvconv.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace zvconv {

namespace {

// Paths the signal handler removes. Fixed buffers: the handler may only use
// async-signal-safe calls.
struct Temporary {
    char file[4096];
    char dir[4096];
    volatile sig_atomic_t active;
    int lock; // the folder, held with flock while in use; -1 when none
};

Temporary g_current{{}, {}, 0, -1}; // the conversion in progress

bool remember(Temporary& t, const std::string& dir, const std::string& file)
{
    if (dir.size() >= sizeof(t.dir) || file.size() >= sizeof(t.file)) return false;
    t.active = 0;
    std::memcpy(t.dir, dir.c_str(), dir.size() + 1);
    std::memcpy(t.file, file.c_str(), file.size() + 1);
    t.active = 1;
    return true;
}

void removeTemporary(Temporary& t)
{
    if (!t.active) return;
    t.active = 0;
    ::unlink(t.file);
    ::rmdir(t.dir);
}

void unlockTemporary(Temporary& t)
{
    if (t.lock >= 0) ::close(t.lock);
    t.lock = -1;
}

// A temporary folder is in use while its writer holds a lock on it; the
// lock goes with the writer, however it ends (kill -9 too). The writer
// locks its folder before it puts a file in it, and only a folder holding
// the file is ever taken as abandoned. Returns the locked descriptor, or
// -1 when the folder cannot be opened or (without wait) another holds it.
int lockFolder(const std::string& folder, bool wait)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether no writer holds the folder; the caller then owns it until it
// closes the descriptor put in *held.
bool abandoned(const std::string& folder, int* held)
{
    *held = lockFolder(folder, false);
    return *held >= 0;
}

extern "C" void onSignal(int sig)
{
    removeTemporary(g_current);
    std::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::string errnoText() { return std::strerror(errno); }

bool isDirectory(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

void installSignalCleanup()
{
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    // Above the file size limit (ulimit -f) a write then fails with "File
    // too large" and the temporary is removed, instead of the process dying.
    std::signal(SIGXFSZ, SIG_IGN);
}

void forgetInheritedTemporaries()
{
    g_current.active = 0;
    g_current.lock = -1; // the descriptor is the parent's (closed on its own)
}

namespace {

bool isTemporaryName(const char* name) { return std::strncmp(name, ".zvconv-", 8) == 0 && std::strlen(name) == 14; }

bool isRegularFile(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

void removeAbandonedTemporaries(const std::string& dest)
{
    std::string dir = dirName(dest), base = baseName(dest);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(d))
        if (isTemporaryName(e->d_name)) found.push_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : found) {
        std::string folder = dir + "/" + name;
        int held = -1;
        if (!isRegularFile(folder + "/" + base) || !abandoned(folder, &held)) continue;
        ::unlink((folder + "/" + base).c_str());
        ::rmdir(folder.c_str()); // fails, and keeps it, when it holds anything else
        ::close(held);
    }
}

namespace {

// Removes the folder when no writer holds it and it holds regular files
// only; false otherwise.
bool removeFilesOnlyFolder(const std::string& folder)
{
    int held = -1;
    if (!abandoned(folder, &held)) return false;
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{held};
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    std::vector<std::string> files;
    bool onlyFiles = true;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st{};
        std::string path = folder + "/" + e->d_name;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) onlyFiles = false;
        files.push_back(path);
    }
    ::closedir(d);
    if (!onlyFiles) return false;
    for (const std::string& f : files) ::unlink(f.c_str());
    return ::rmdir(folder.c_str()) == 0;
}

} // namespace

void removeStaleTemporaries(const std::string& folder, long long before)
{
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        if (!isTemporaryName(e->d_name)) continue;
        struct stat st{};
        std::string path = folder + "/" + e->d_name;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_mtime < before) stale.push_back(path);
    }
    ::closedir(d);
    for (const std::string& path : stale) removeFilesOnlyFolder(path);
}

void refuseOverwritingSource(const std::string& src, const std::string& dest)
{
    struct stat s{}, d{};
    if (::stat(dest.c_str(), &d) != 0) return;
    if (::stat(src.c_str(), &s) == 0 && s.st_dev == d.st_dev && s.st_ino == d.st_ino)
        throw Failure(dest, "refusing to overwrite the source file");
}

namespace {

constexpr int kMaxLinkDepth = 40;

std::string readLink(const std::string& path)
{
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) throw Failure(path, "cannot follow the link: " + errnoText());
    if (static_cast<size_t>(n) == target.size()) throw Failure(path, "link target too long");
    target.resize(static_cast<size_t>(n));
    return target;
}

// The file a chain of symbolic links ends at (which need not exist yet).
std::string followLinks(const std::string& path)
{
    std::string at = path;
    for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::string target = readLink(at);
        at = target[0] == '/' ? target : dirName(at) + "/" + target;
    }
    throw Failure(path, "too many levels of symbolic links");
}

// Where path leads with every symbolic link on it followed: the real path
// of its longest existing part, the rest appended.
std::string resolvedPath(const std::string& path)
{
    std::string at = followLinks(path), rest;
    for (;;) {
        if (char* real = ::realpath(at.c_str(), nullptr)) {
            std::string resolved = real;
            std::free(real);
            return resolved + rest;
        }
        std::string parent = dirName(at);
        if (parent == at) return at + rest;
        rest = "/" + baseName(at) + rest;
        at = parent;
    }
}

} // namespace

bool leadsOutside(const std::string& path, const std::string& folder)
{
    std::string root = resolvedPath(folder), got = resolvedPath(path);
    if (root == "/") return false;
    return got != root && got.rfind(root + "/", 0) != 0;
}

namespace {

bool isSpecialFile(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// A device or FIFO cannot be replaced: the bytes go straight to it. What was
// written before a failure stays written.
void writeStreamed(const std::string& dest, const std::vector<BYTE>& bytes)
{
    bool toStdout = dest == "-";
    int fd = toStdout ? STDOUT_FILENO : ::open(dest.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw Failure(dest, "cannot open: " + errnoText());
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (toStdout && errno == EPIPE) throw OutputClosed{};
            std::string why = errnoText();
            if (!toStdout) ::close(fd);
            throw Failure(dest, "cannot write: " + why);
        }
        done += static_cast<size_t>(n);
    }
    if (!toStdout && ::close(fd) != 0) throw Failure(dest, "cannot write: " + errnoText());
}

// The replacement takes over the replaced file's owner (where permitted)
// and mode, so a read-only or shared file stays so.
void keepAttributes(const std::string& temp, const std::string& dest)
{
    struct stat st{};
    if (::stat(dest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    bool refused = ::chown(temp.c_str(), st.st_uid, st.st_gid) != 0 && errno == EPERM;
    // The group alone may still be ours to give; if not, the temporary's own stays.
    if (refused && ::chown(temp.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0) errno = 0;
    if (::chmod(temp.c_str(), st.st_mode & 07777) != 0) throw Failure(dest, "cannot keep the file's mode: " + errnoText());
}

} // namespace

namespace {

// toFile writes the picture into a file of the given path.
void writeAnyDestination(const std::string& dest, FOURCC to, const Picture& pic,
                         const std::function<void(const std::string&)>& toFile)
{
    if (dest == "-") {
        try {
            writeStreamed(dest, encodePicture("stdout", to, pic));
        } catch (Failure& f) {
            f.file = "standard output";
            throw;
        }
        return;
    }
    if (isSpecialFile(dest)) {
        writeStreamed(dest, encodePicture(baseName(dest), to, pic));
        return;
    }
    std::string target = followLinks(dest);
    try {
        writeReplacing(target, toFile);
    } catch (Failure& f) {
        if (f.file == target) f.file = dest;
        throw;
    }
}

void writeWarned(const std::string& dest, FOURCC to, const Picture& pic,
                 const std::function<void(const std::string&)>& toFile)
{
    takeWriteWarnings();
    writeAnyDestination(dest, to, pic, toFile);
    for (const std::string& w : takeWriteWarnings()) warn(dest == "-" ? "standard output" : dest, w);
}

} // namespace

void writeDestination(const std::string& dest, FOURCC to, const Picture& pic)
{
    writeWarned(dest, to, pic, [&](const std::string& temp) { writePicture(temp, to, pic); });
}

void writeDestinationReleasing(const std::string& dest, FOURCC to, Picture& pic)
{
    writeWarned(dest, to, pic, [&](const std::string& temp) { writePictureReleasing(temp, to, pic); });
}

namespace {

bool writeAt(int fd, const BYTE* data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// The file's bytes, for putting back: only where the space for the new
// bytes cannot be reserved first.
std::vector<BYTE> heldBytes(int fd)
{
    struct stat st{};
    std::vector<BYTE> old;
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return old;
    old.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < old.size()) {
        ssize_t n = ::pread(fd, old.data() + got, old.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    old.resize(got);
    return old;
}

// bytes written over the regular file fd holds, so that it ends with its
// old bytes or all of the new ones: the space is reserved before anything
// is overwritten (a full disk or the file size limit then changes nothing);
// where the file system reserves none, the old bytes are put back on
// failure. Returns the system's reason of a failure, or empty.
std::string overwrite(int fd, const std::vector<BYTE>& bytes)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0) return errnoText();
    std::vector<BYTE> old;
    if (!bytes.empty() && ::fallocate(fd, 0, 0, static_cast<off_t>(bytes.size())) != 0) {
        if (errno != EOPNOTSUPP && errno != ENOSYS) {
            std::string why = errnoText();
            if (::ftruncate(fd, st.st_size) != 0) errno = 0;
            return why;
        }
        old = heldBytes(fd);
    }
    if (writeAt(fd, bytes.data(), bytes.size()) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0) return {};
    std::string why = errnoText();
    if (!old.empty() && writeAt(fd, old.data(), old.size()) && ::ftruncate(fd, st.st_size) != 0) errno = 0;
    return why;
}

// The thumbnail into dest itself (same inode): a file it creates is removed
// when the write fails; an existing one keeps its old bytes.
void writeHeld(const std::string& dest, const std::vector<BYTE>& bytes)
{
    bool created = true;
    int fd = ::open(dest.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(dest.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) fd = ::open(dest.c_str(), O_WRONLY | O_CLOEXEC);
    }
    if (fd < 0) throw Failure(dest, "cannot open: " + errnoText());
    std::string why = overwrite(fd, bytes);
    if (::close(fd) != 0 && why.empty()) why = errnoText();
    if (why.empty()) return;
    if (created) ::unlink(dest.c_str());
    throw Failure(dest, "cannot write: " + why);
}

} // namespace

// The thumbnailer's output: encoded whole in memory first, then written into
// the file the caller gave (same inode), so that a host holding a descriptor
// of it reads the thumbnail.
void writeInPlace(const std::string& dest, FOURCC to, const Picture& pic)
{
    if (dest == "-") {
        writeDestination(dest, to, pic);
        return;
    }
    takeWriteWarnings();
    std::vector<BYTE> bytes = encodePicture(baseName(dest), to, pic);
    if (isSpecialFile(dest))
        writeStreamed(dest, bytes);
    else
        writeHeld(dest, bytes);
    for (const std::string& w : takeWriteWarnings()) warn(dest, w);
}

void writeReplacing(const std::string& dest, const std::function<void(const std::string&)>& write)
{
    std::string base = baseName(dest);
    if (base.empty() || base == "." || base == ".." || dest.back() == '/') throw Failure(dest, "not a file name");
    if (isDirectory(dest)) throw Failure(dest, "is a directory");
    std::string dir = dirName(dest);
    removeAbandonedTemporaries(dest);
    std::string pattern = dir + "/.zvconv-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw Failure(dest, "cannot write into " + dir + ": " + errnoText());
    std::string temp = pattern + "/" + base;
    if (!remember(g_current, pattern, temp)) {
        ::rmdir(pattern.c_str());
        throw Failure(dest, "path too long");
    }
    g_current.lock = lockFolder(pattern, true);
    try {
        write(temp);
        keepAttributes(temp, dest);
        if (::rename(temp.c_str(), dest.c_str()) != 0) throw Failure(dest, "cannot replace: " + errnoText());
    } catch (Failure& f) {
        removeTemporary(g_current);
        unlockTemporary(g_current);
        if (f.file == temp) f.file = dest; // report the name the user gave
        throw;
    } catch (...) {
        removeTemporary(g_current);
        unlockTemporary(g_current);
        throw;
    }
    g_current.active = 0;
    ::rmdir(pattern.c_str());
    unlockTemporary(g_current);
}

} // namespace zvconv
