// zvconv SRC DST and zvconv convert SRC... --to FORMAT: one picture at a
// time through MMIO, each written beside its destination and renamed into
// place; batches over files and folders, in one process or in workers.
#include "zvconv.h"
#include "zvconv_batch.h"
#include "zvconv_members.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <set>

namespace zvconv {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kMaxDefaultJobs = 8;

// sysconf() gives -1 when it cannot tell, which the clamp turns into 1. Sixteen processors give 8;
// a larger number needs an explicit -j.
unsigned defaultJobs()
{
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<unsigned>(std::clamp<long>(n, 1, kMaxDefaultJobs));
}

// A batch's workers hold at most this much of declared bitmaps at once by
// default: a quarter of the machine's memory, as a conversion holds about
// twice its bitmap (the decoded picture and what is written from it).
uint64_t defaultMemory()
{
    long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return uint64_t{1} << 30;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) / 4;
}

// The bitmap bytes a job's source declares, from its header; for a raw
// image or a file whose header cannot be read, its size (its bitmap and
// no more, or what its failure costs).
uint64_t declaredBytes(const Job& job, FOURCC from)
{
    struct stat st{};
    if (!job.early.empty() || ::stat(job.src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (from != kRawImage && formatByExtension(job.src) != kRawImage) {
        try {
            return zarvel::peek(job.src, {from}).bitmapBytes;
        } catch (const zarvel::Error&) {
        }
    }
    return static_cast<uint64_t>(st.st_size);
}

void requireDestination(const ConvertArgs& a)
{
    if (a.to != kRawImage) requireWritable(a.to, a.toText);
}

// Whether some picture would need colour reduction for the destination.
bool mayReduce(FOURCC to)
{
    if (to == kRawImage) return false;
    for (unsigned bits : {4u, 8u, 24u})
        if (!zarvel::writerTakes(to, bits)) return true;
    return false;
}

std::string applicationOf(const std::string& assignment) { return assignment.substr(0, assignment.find('.')); }

// Every option given has an effect on the destination: one that cannot is
// a usage error; a --set for another format, a needless --force, --raw or
// --strip a warning. --quality N becomes the JPEG quality setting.
void checkOptionsApply(ConvertArgs& a, bool toStdout)
{
    std::string label = formatLabel(a.to);
    if (a.jpegQuality >= 0) {
        if (a.to != formatByName("jpeg"))
            throw UsageError("--quality N is the quality of JPEG destinations; " + label +
                             " has none (the colour reduction's is --reduce-quality MIN-MAX)");
        a.settings.insert(a.settings.begin(), "JPEG.CompressionQuality=" + std::to_string(a.jpegQuality));
    }
    if (a.reduce.tuned && !a.reduce.asked && !mayReduce(a.to))
        throw UsageError("--dither and --reduce-quality tune the colour reduction, which " + label +
                         " destinations never need; --colors N asks for one");
    if (a.rawTexts && a.settings.empty()) warn("", "--raw has no effect without a --set text");
    if (textPolicy().strip && a.to == kRawImage) warn("", "--strip has no effect: raw MMIO images hold no texts");
    if (a.force && !toStdout)
        warn("", "--force has no effect: it lets picture data go to a terminal, which only '-' writes to");
    std::string app = a.to == kRawImage ? std::string() : zarvel::keyTableOf(a.to).app;
    for (const std::string& s : a.settings)
        if (!zarvel::sameText(applicationOf(s), app.c_str()) && !zarvel::sameText(applicationOf(s), label.c_str()))
            warn("", "--set " + s + " has no effect on " + label + " destinations");
}

// The source's extension with its dot (".mag"), or empty.
std::string sourceExtension(const std::string& path)
{
    std::string base = baseName(path);
    size_t dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
}

// The last dot decides: "a.tar.gz" gives "a.tar". A name whose one dot is in front, such as
// ".hidden", is kept whole, since cutting there would leave an empty stem.
std::string stemOf(const std::string& path)
{
    std::string base = baseName(path);
    size_t dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty()) return name;
    if (name.empty()) return dir;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Creates the folders along dir in turn: "a/b/c" tries "a", "a/b" and "a/b/c", the last when
// find() gives npos and substr() takes the whole text. The search starts after the first
// character, so a leading '/' is not tried by itself.
void makeDirectories(const std::string& dir)
{
    std::string path;
    size_t at = 0;
    while (at != std::string::npos) {
        at = dir.find('/', at + 1);
        path = dir.substr(0, at);
        if (path.empty() || ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) continue;
        throw Failure(dir, std::string("cannot create the output folder: ") + std::strerror(errno));
    }
    // mkdir() also gives EEXIST when a plain file has the name, so the final path is checked to be
    // a folder.
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Failure(dir, "not a folder");
}

bool isDirectory(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Device and inode together identify a file whatever path leads to it, so links and different
// spellings compare equal. The ordering lets it serve as a std::map key.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

bool fileId(const std::string& path, FileId& id)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

// Works on the text alone, so it also suits outputs that do not exist yet: "out/./a.png" and
// "out/a.png" give the same key. Symbolic links are not resolved.
std::string pathKey(const std::string& path) { return fs::path(path).lexically_normal().string(); }

// ---- sources ----

struct Source {
    std::string path;
    std::string subfolder; // under --out-dir: the walked folder's name and the file's relative folder
    std::string failure;   // why the file or folder cannot be read; empty when it can
    std::string leaf;      // a container member's own file name; empty for a file
};

// The pictures inside a container, as sources mirrored under --out-dir; a
// path that would leave it (the container layer already drops "..") is
// skipped with a warning.
void addContainerSources(const ConvertArgs& a, const std::string& path, const std::string& subfolder,
                         std::vector<Source>& out, std::vector<std::string>& skipped)
{
    if (a.outDir.empty())
        throw UsageError(path + ": --into-archives needs --out-dir DIR, under which the pictures inside keep their paths");
    std::vector<MemberSource> members;
    containerSources(path, subfolder, members, skipped);
    for (const MemberSource& m : members) {
        if (!staysUnder(a.outDir, joinPath(joinPath(a.outDir, m.subfolder), m.leaf))) {
            warn(m.path, "its path leaves --out-dir; skipped");
            skipped.push_back(m.path);
            continue;
        }
        out.push_back({m.path, m.subfolder, {}, m.leaf});
    }
}

// The system's reason when the file cannot be opened for reading, else empty.
std::string unreadableReason(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return {};
}

// Whether some installed format takes the file.
bool isPicture(const std::string& path, FOURCC from)
{
    if (from) return true;
    return zarvel::identifyFile(path) != 0;
}

std::string walkedName(const std::string& dir)
{
    fs::path normal = fs::path(dir).lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path(); // "disk1/" names disk1 too
    std::string name = normal.filename().string();
    return name == "." || name == ".." ? std::string() : name;
}

struct Walked {
    std::vector<fs::path> files;
    std::vector<std::pair<fs::path, std::string>> unreadable; // folders, with the system's reason
};

// One folder's entries: files kept, folders (not links to them) queued.
// An entry whose status cannot be read (a symbolic link loop, a file gone
// while walking) is no picture: it is counted as skipped.
void walkOne(const fs::path& folder, Walked& w, std::vector<fs::path>& pending, std::vector<std::string>& skipped)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().rfind(".zvconv-", 0) == 0) continue;
        std::error_code status;
        if (it->is_directory(status) && !it->is_symlink(status))
            pending.push_back(it->path());
        else if (it->is_regular_file(status))
            w.files.push_back(it->path());
        else if (status)
            skipped.push_back(it->path().string());
    }
    if (ec) w.unreadable.emplace_back(folder, "cannot read the folder: " + ec.message());
}

// Every picture under dir, in name order, and every file or folder that
// cannot be read (a failure with the system's reason); files no installed
// format takes are counted as skipped.
void walkFolder(const ConvertArgs& a, const std::string& dir, std::vector<Source>& out, std::vector<std::string>& skipped)
{
    const FOURCC from = a.from;
    Walked w;
    std::vector<fs::path> pending{dir};
    while (!pending.empty()) {
        fs::path folder = std::move(pending.back());
        pending.pop_back();
        walkOne(folder, w, pending, skipped);
    }
    std::vector<Source> found;
    for (const auto& [folder, reason] : w.unreadable) found.push_back({folder.string(), {}, reason, {}});
    std::string root = walkedName(dir);
    for (const fs::path& f : w.files) {
        std::string reason = unreadableReason(f.string());
        std::string rel = f.parent_path().lexically_relative(dir).lexically_normal().string();
        std::string subfolder = joinPath(root, rel == "." ? std::string() : rel);
        if (reason.empty() && a.intoArchives && isContainerSource(f.string())) {
            addContainerSources(a, f.string(), subfolder, found, skipped);
            continue;
        }
        if (reason.empty() && !isPicture(f.string(), from)) {
            skipped.push_back(f.string());
            continue;
        }
        found.push_back({f.string(), subfolder, reason, {}});
    }
    std::sort(found.begin(), found.end(),
              [](const Source& a, const Source& b) { return fs::path(a.path) < fs::path(b.path); });
    out.insert(out.end(), found.begin(), found.end());
}

std::vector<Source> expandSources(const ConvertArgs& a, std::vector<std::string>& skipped)
{
    std::vector<Source> out;
    for (const std::string& src : a.files) {
        if (src == "-") throw UsageError("'-' (standard input) is for 'zvconv SRC DST', not for batches");
        if (!isDirectory(src)) {
            if (a.intoArchives && isContainerSource(src))
                addContainerSources(a, src, {}, out, skipped);
            else
                out.push_back({src, {}, {}, memberLeaf(src)});
        } else if (!a.recursive) {
            throw UsageError(src + ": is a folder; give -r to convert the pictures in it");
        } else {
            walkFolder(a, src, out, skipped);
        }
    }
    return out;
}

// ---- planning ----

// A member named on the command line goes beside its container's file.
std::string destinationOf(const ConvertArgs& a, const Source& s, const std::string& ext)
{
    std::string name = stemOf(s.leaf.empty() ? s.path : s.leaf) + "." + ext;
    if (a.outDir.empty()) return joinPath(s.leaf.empty() ? dirName(s.path) : containerFolder(s.path), name);
    return joinPath(joinPath(a.outDir, s.subfolder), name);
}

std::string foldedKey(const std::string& path)
{
    std::string key = pathKey(path);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    return key;
}

// The output name of each source: its stem and the destination's
// extension. With --distinct-names, the page's rule for names that would
// meet (compared without case, as the folders people unpack into often
// are): they keep their source's extension (title.mag.png, title.p2.png),
// and a name still taken gets a number (A.MAG.png, A.MAG (2).png).
std::vector<std::string> destinationsOf(const ConvertArgs& a, const std::vector<Source>& sources)
{
    std::string ext = extensionFor(a.to);
    std::vector<std::string> plain;
    std::map<std::string, size_t> uses;
    for (const Source& s : sources) {
        plain.push_back(s.failure.empty() ? destinationOf(a, s, ext) : std::string());
        if (!plain.back().empty()) ++uses[foldedKey(plain.back())];
    }
    if (!a.distinctNames) return plain;
    std::set<std::string> used;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (plain[i].empty()) continue;
        std::string stem = plain[i].substr(0, plain[i].size() - ext.size() - 1);
        if (uses[foldedKey(plain[i])] > 1) stem += sourceExtension(sources[i].path);
        std::string name = stem + "." + ext;
        for (unsigned n = 2; used.count(foldedKey(name)); ++n) name = stem + " (" + std::to_string(n) + ")." + ext;
        used.insert(foldedKey(name));
        plain[i] = name;
    }
    return plain;
}

// Destinations of a batch. A destination that another source also gives, or
// that is another source of the batch, refuses the whole batch before
// anything is written; every clash is named. A source that cannot be read
// is a job that fails with the system's reason.
std::vector<Job> planJobs(const ConvertArgs& a, const std::vector<Source>& sources)
{
    std::map<FileId, std::string> ids;
    for (const Source& s : sources) {
        FileId id{};
        if (s.failure.empty() && fileId(s.path, id)) ids.emplace(id, s.path);
    }
    std::vector<Job> jobs;
    std::vector<std::string> clashes;
    std::map<std::string, std::string> destinations;
    std::vector<std::string> names = destinationsOf(a, sources);
    for (size_t i = 0; i < sources.size(); ++i) {
        const Source& s = sources[i];
        if (!s.failure.empty()) {
            jobs.push_back({s.path, {}, failureText(Failure(s.path, s.failure))});
            continue;
        }
        Job job{s.path, names[i], {}};
        auto [it, fresh] = destinations.emplace(pathKey(job.dst), s.path);
        FileId id{};
        if (!fresh)
            clashes.push_back(failureText(Failure(s.path, "gives the same output " + job.dst + " as " + it->second)));
        else if (fileId(job.dst, id) && ids.count(id) && ids[id] != s.path)
            clashes.push_back(failureText(
                Failure(s.path, "output " + job.dst + " would overwrite " + ids[id] + ", a source of this batch")));
        jobs.push_back(job);
    }
    if (clashes.empty()) return jobs;
    for (const std::string& line : clashes) std::cerr << line << std::endl;
    throw UsageError("batch refused: " + std::to_string(clashes.size()) + " output" +
                     (clashes.size() == 1 ? " clashes" : "s clash") +
                     "; nothing was written (--distinct-names names them apart)");
}

// Why a batch may not write dst: a symbolic link on its way (the file
// itself or a folder) leads outside --out-dir. Empty when it may.
std::string escapeOf(const ConvertArgs& a, const std::string& dst)
{
    if (a.outDir.empty() || a.followLinks || dst.empty() || !leadsOutside(dst, a.outDir)) return {};
    return failureText(Failure(dst, "refused: a symbolic link on the way leads outside the output folder " +
                                        a.outDir + " (--follow-links writes through it)"));
}

void refuseEscapes(const ConvertArgs& a, std::vector<Job>& jobs)
{
    for (Job& j : jobs)
        if (j.early.empty()) j.early = escapeOf(a, j.dst);
}

// Output folders exist, and what a killed earlier run left in them is gone.
void prepareOutputFolders(const std::vector<Job>& jobs, long long runStart)
{
    std::set<std::string> folders;
    for (const Job& j : jobs)
        if (j.early.empty()) folders.insert(dirName(j.dst));
    for (const std::string& f : folders) {
        makeDirectories(f);
        removeStaleTemporaries(f, runStart);
    }
}

// ---- one job ----

// "MAG 640x400 4-bit, 16 colours"
std::string shapeOf(FOURCC fcc, const Picture& pic)
{
    const BITMAPINFOHEADER2& b = pic.header.mmXDIBHeader.BMPInfoHeader2;
    std::string text = formatLabel(fcc) + " " + std::to_string(b.cx) + "x" + std::to_string(b.cy) + " " +
                       std::to_string(b.cBitCount) + "-bit";
    if (unsigned colours = paletteSize(pic.header)) text += ", " + std::to_string(colours) + " colours";
    return text;
}

std::string textKeys(const std::vector<zarvel::Text>& texts)
{
    std::string keys;
    for (const zarvel::Text& t : texts) keys += (keys.empty() ? "" : ", ") + t.key;
    return keys.empty() ? "no texts" : "texts " + keys;
}

// What the conversion did, for -v; damaged tells whether the source came
// with damage notes.
std::string convertFile(const std::string& src, const std::string& dst, const ConvertArgs& a, bool& damaged)
{
    if (src != "-" && dst != "-") refuseOverwritingSource(src, dst);
    Picture pic = readPicture(src, a.from, ReadMode::Exact, zarvel::Limits::forConverter(), a.to);
    reportNotes(displayName(src), pic);
    damaged = !pic.damage.empty();
    std::string from = shapeOf(pic.info.format, pic);
    bool reduced = false, exact = false;
    bool tell = verbosity() == Verbosity::Verbose || a.reduce.asked;
    Picture out = fitToDestination(std::move(pic), a.to, a.reduce, displayName(src), &reduced, tell ? &exact : nullptr);
    if (!reduced && a.reduce.tuned)
        warn(displayName(src), "the colour reduction options had no effect: " + formatLabel(a.to) +
                                   " takes the picture as it is");
    if (reduced && exact && a.reduce.asked)
        warn(displayName(src), "the colour reduction had no effect: the picture has no more than " +
                                   std::to_string(a.reduce.options.colours) + " colours, all kept");
    out.info.texts = textsToWrite(out, a.to);
    writeDestinationReleasing(dst, a.to, out); // its pixels are not needed after
    const char* fit = !reduced ? "" : exact ? " (exact palette)" : " (colours reduced)";
    return "zvconv: " + displayName(src) + " -> " + (dst == "-" ? "standard output" : dst) + ": " + from + " to " +
           shapeOf(a.to, out) + fit + ", " +
           (a.to == kRawImage ? std::string("no texts") : textKeys(textsToWrite(out, a.to)));
}

JobResult runJob(const Job& job, const ConvertArgs& a)
{
    if (!job.early.empty()) return {JobStatus::Failed, job.early};
    if (a.noClobber && job.dst != "-" && exists(job.dst))
        return {JobStatus::Skipped, "zvconv: " + job.dst + ": exists; kept (--no-clobber)"};
    std::string escape = escapeOf(a, job.dst);
    if (!escape.empty()) return {JobStatus::Failed, escape};
    WarningScope held; // this file's warnings, printed before its result
    try {
        bool damaged = false;
        std::string done = convertFile(job.src, job.dst, a, damaged);
        return {JobStatus::Converted, verbosity() == Verbosity::Verbose ? done : std::string(), damaged};
    } catch (const Failure& f) {
        return {JobStatus::Failed, failureText(f)};
    } catch (const std::bad_alloc&) {
        return {JobStatus::Failed, failureText(Failure(displayName(job.src), "out of memory"))};
    } catch (const std::exception& e) {
        return {JobStatus::Failed, failureText(Failure(displayName(job.src), e.what()))};
    }
}

void refuseTerminal(const ConvertArgs& a)
{
    if (a.files[1] == "-" && !a.force && ::isatty(STDOUT_FILENO))
        throw UsageError("refusing to write picture data to a terminal; redirect standard output or give --force");
}

// "converted 7 of 7 files, 3 of them damaged": damage is told under -q too,
// since it is what the pictures lost.
void printSummary(const ConvertArgs& a, size_t total, const BatchResult& r, size_t skippedFiles)
{
    std::string damaged = std::to_string(r.damaged) + " of them damaged (--strict fails them)";
    if (verbosity() == Verbosity::Quiet) {
        if (r.damaged) printError("warning: converted " + std::to_string(r.converted) + " files, " + damaged);
        return;
    }
    std::cout << "zvconv: converted " << r.converted << " of " << total << " file" << (total == 1 ? "" : "s");
    if (!a.outDir.empty()) std::cout << " into " << a.outDir;
    if (r.damaged) std::cout << ", " << damaged;
    if (r.failed) std::cout << ", " << r.failed << " failed";
    if (r.skipped + skippedFiles) std::cout << ", " << r.skipped + skippedFiles << " skipped";
    std::cout << std::endl;
}

} // namespace

std::string failureText(const Failure& f) { return "zvconv: " + f.file + ": " + f.what(); }

int commandConvertPair(const std::vector<std::string>& args)
{
    ConvertArgs a = parseConvertPair(args);
    const std::string& dst = a.files[1];
    if (!a.to) {
        if (dst == "-") throw UsageError("writing to standard output needs --to FORMAT");
        a.to = formatByExtension(dst);
        a.toText = dst;
        if (!a.to && isDirectory(dst))
            throw UsageError(dst + ": is a folder; name the file to write in it, or give convert " + a.files[0] +
                             " --out-dir " + dst + " --to FORMAT");
        if (!a.to) throw UsageError(dst + ": cannot tell the format from the extension; use --to FORMAT");
    }
    requireDestination(a);
    refuseTerminal(a);
    checkOptionsApply(a, dst == "-");
    applySettings(a.settings, !a.rawTexts);
    JobResult r = runJob(Job{a.files[0], dst, {}}, a);
    if (r.status == JobStatus::Failed) {
        std::cerr << r.message << std::endl;
        return kExitFailed;
    }
    if (verbosity() == Verbosity::Verbose && !r.message.empty()) std::cerr << r.message << std::endl;
    return kExitOk;
}

int commandConvert(const std::vector<std::string>& args)
{
    ConvertArgs a = parseConvert(args);
    requireDestination(a);
    checkOptionsApply(a, false);
    applySettings(a.settings, !a.rawTexts);
    long long runStart = static_cast<long long>(std::time(nullptr));
    std::vector<std::string> skippedFiles;
    std::vector<Source> sources = expandSources(a, skippedFiles);
    std::vector<Job> jobs = planJobs(a, sources);
    refuseEscapes(a, jobs);
    prepareOutputFolders(jobs, runStart);
    if (verbosity() == Verbosity::Verbose)
        for (const std::string& f : skippedFiles)
            std::cerr << ("zvconv: " + f + ": skipped: not a picture in any installed format\n") << std::flush;
    unsigned workers = a.jobs ? a.jobs : defaultJobs();
    JobRunner run = [&a](const Job& job) { return runJob(job, a); };
    bool parallel = workers > 1 && jobs.size() > 1;
    if (parallel)
        for (Job& j : jobs) j.cost = declaredBytes(j, a.from);
    BatchResult r = parallel ? runParallel(jobs, run, workers, a.memory ? a.memory : defaultMemory()) : runSerial(jobs, run);
    printSummary(a, jobs.size() + skippedFiles.size(), r, skippedFiles.size());
    return r.failed ? kExitFailed : kExitOk;
}

} // namespace zvconv
