// Writing a destination without ever leaving half of it: the picture is
// written into a temporary folder beside the destination, under the
// destination's own name (formats such as PIC2 store the file's base name),
// and renamed into place only when the whole file is written. Thumbnails
// are the exception: their destination is written in place (writeInPlace).
#include "zvconv.h"

#include <dirent.h>
#include <fcntl.h>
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
};

Temporary g_current{};     // the conversion in progress
Temporary g_private{};     // the private settings folder
pid_t g_privateOwner = 0;  // only the process that made it removes it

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

// Everything in the private folder (the profile service may have left its
// own temporary beside the settings file), then the folder.
void removePrivateDir()
{
    if (!g_private.active || g_privateOwner != ::getpid()) return;
    g_private.active = 0;
    if (DIR* d = ::opendir(g_private.dir)) {
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            std::string path = std::string(g_private.dir) + "/" + e->d_name;
            ::unlink(path.c_str());
        }
        ::closedir(d);
    }
    ::rmdir(g_private.dir);
}

extern "C" void onSignal(int sig)
{
    removeTemporary(g_current);
    if (g_private.active && g_privateOwner == ::getpid()) {
        g_private.active = 0;
        ::unlink(g_private.file);
        ::rmdir(g_private.dir);
    }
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
    std::atexit(removePrivateDir);
}

void forgetInheritedTemporaries() { g_current.active = 0; }

void registerPrivateDir(const std::string& dir, const std::string& file)
{
    g_privateOwner = ::getpid();
    remember(g_private, dir, file);
}

void removeAbandonedTemporaries(const std::string& dest)
{
    std::string dir = dirName(dest), base = baseName(dest);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(d))
        if (std::strncmp(e->d_name, ".zvconv-", 8) == 0 && std::strlen(e->d_name) == 14) found.push_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : found) {
        std::string folder = dir + "/" + name;
        ::unlink((folder + "/" + base).c_str());
        ::rmdir(folder.c_str()); // fails, and keeps it, when it holds anything else
    }
}

namespace {

bool isTemporaryName(const char* name) { return std::strncmp(name, ".zvconv-", 8) == 0 && std::strlen(name) == 14; }

// Removes the folder when it holds regular files only; false otherwise.
bool removeFilesOnlyFolder(const std::string& folder)
{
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

bool isSpecialFile(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// A device or FIFO cannot be replaced: the bytes go straight to it. What was
// written before a failure stays written. openFlags are added to O_WRONLY.
void writeStreamed(const std::string& dest, const std::vector<BYTE>& bytes, int openFlags = 0)
{
    bool toStdout = dest == "-";
    int fd = toStdout ? STDOUT_FILENO : ::open(dest.c_str(), O_WRONLY | O_CLOEXEC | openFlags, 0666);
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

void writeAnyDestination(const std::string& dest, FOURCC to, const Picture& pic)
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
        writeReplacing(target, [&](const std::string& temp) { writePicture(temp, to, pic); });
    } catch (Failure& f) {
        if (f.file == target) f.file = dest;
        throw;
    }
}

} // namespace

void writeDestination(const std::string& dest, FOURCC to, const Picture& pic)
{
    takeWriteWarnings();
    writeAnyDestination(dest, to, pic);
    for (const std::string& w : takeWriteWarnings()) warn(dest == "-" ? "standard output" : dest, w);
}

// The thumbnailer's output: encoded whole in memory first, then written into
// the file the caller gave (truncated, same inode), so that a host holding a
// descriptor of it reads the thumbnail.
void writeInPlace(const std::string& dest, FOURCC to, const Picture& pic)
{
    if (dest == "-") {
        writeDestination(dest, to, pic);
        return;
    }
    takeWriteWarnings();
    std::vector<BYTE> bytes = encodePicture(baseName(dest), to, pic);
    writeStreamed(dest, bytes, O_CREAT | O_TRUNC);
    for (const std::string& w : takeWriteWarnings()) warn(dest, w);
}

void writeReplacing(const std::string& dest, const std::function<void(const std::string&)>& write)
{
    std::string base = baseName(dest);
    if (base.empty() || base == "." || base == ".." || dest.back() == '/') throw Failure(dest, "not a file name");
    if (isDirectory(dest)) throw Failure(dest, "is a directory");
    std::string dir = dirName(dest);
    std::string pattern = dir + "/.zvconv-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw Failure(dest, "cannot write into " + dir + ": " + errnoText());
    std::string temp = pattern + "/" + base;
    if (!remember(g_current, pattern, temp)) {
        ::rmdir(pattern.c_str());
        throw Failure(dest, "path too long");
    }
    try {
        write(temp);
        keepAttributes(temp, dest);
        if (::rename(temp.c_str(), dest.c_str()) != 0) throw Failure(dest, "cannot replace: " + errnoText());
    } catch (Failure& f) {
        removeTemporary(g_current);
        if (f.file == temp) f.file = dest; // report the name the user gave
        throw;
    } catch (...) {
        removeTemporary(g_current);
        throw;
    }
    g_current.active = 0;
    ::rmdir(pattern.c_str());
}

} // namespace zvconv
