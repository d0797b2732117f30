// zvconv SRC DST and zvconv convert SRC... --to FORMAT: one picture at a
// time through MMIO, each written beside its destination and renamed into
// place; batches over files and folders, in one process or in workers.
#include "zvconv.h"
#include "zvconv_batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

unsigned defaultJobs()
{
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<unsigned>(std::clamp<long>(n, 1, kMaxDefaultJobs));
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

std::string pathKey(const std::string& path) { return fs::path(path).lexically_normal().string(); }

// ---- sources ----

struct Source {
    std::string path;
    std::string subfolder; // under --out-dir: the walked folder's name and the file's relative folder
};

// Whether some installed format takes the file; its library messages are
// dropped, since a file that is no picture is only skipped.
bool isPicture(const std::string& path, FOURCC from)
{
    if (from) return true;
    LibraryMessages dropped(path, false);
    return zarvel::identifyFile(path) != 0;
}

std::string walkedName(const std::string& dir)
{
    fs::path normal = fs::path(dir).lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path(); // "disk1/" names disk1 too
    std::string name = normal.filename().string();
    return name == "." || name == ".." ? std::string() : name;
}

// Every picture under dir, in name order; the rest counted as skipped.
void walkFolder(const std::string& dir, FOURCC from, std::vector<Source>& out, std::vector<std::string>& skipped)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // An entry whose status cannot be read (a symbolic link loop, a file
        // gone while walking) is no picture: it is counted as skipped.
        std::error_code status;
        if (it->path().filename().string().rfind(".zvconv-", 0) == 0) {
            if (it->is_directory(status)) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(status))
            files.push_back(it->path());
        else if (status)
            skipped.push_back(it->path().string());
    }
    if (ec) throw Failure(dir, "cannot walk the folder: " + ec.message());
    std::sort(files.begin(), files.end());
    std::string root = walkedName(dir);
    for (const fs::path& f : files) {
        if (!isPicture(f.string(), from)) {
            skipped.push_back(f.string());
            continue;
        }
        std::string rel = f.parent_path().lexically_relative(dir).lexically_normal().string();
        out.push_back({f.string(), joinPath(root, rel == "." ? std::string() : rel)});
    }
}

std::vector<Source> expandSources(const ConvertArgs& a, std::vector<std::string>& skipped)
{
    std::vector<Source> out;
    for (const std::string& src : a.files) {
        if (src == "-") throw UsageError("'-' (standard input) is for 'zvconv SRC DST', not for batches");
        if (!isDirectory(src)) {
            out.push_back({src, {}});
        } else if (!a.recursive) {
            throw UsageError(src + ": is a folder; give -r to convert the pictures in it");
        } else {
            walkFolder(src, a.from, out, skipped);
        }
    }
    return out;
}

// ---- planning ----

std::string destinationOf(const ConvertArgs& a, const Source& s, const std::string& ext)
{
    std::string name = stemOf(s.path) + "." + ext;
    if (a.outDir.empty()) return joinPath(dirName(s.path), name);
    return joinPath(joinPath(a.outDir, s.subfolder), name);
}

// Destinations of a batch. A destination that another source also gives, or
// that is another source of the batch, refuses the whole batch before
// anything is written; every clash is named.
std::vector<Job> planJobs(const ConvertArgs& a, const std::vector<Source>& sources)
{
    std::map<FileId, std::string> ids;
    for (const Source& s : sources) {
        FileId id{};
        if (fileId(s.path, id)) ids.emplace(id, s.path);
    }
    std::vector<Job> jobs;
    std::vector<std::string> clashes;
    std::map<std::string, std::string> destinations;
    std::string ext = extensionFor(a.to);
    for (const Source& s : sources) {
        Job job{s.path, destinationOf(a, s, ext), {}};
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
                     (clashes.size() == 1 ? " clashes" : "s clash") + "; nothing was written");
}

// Output folders exist, and what a killed earlier run left in them is gone.
void prepareOutputFolders(const std::vector<Job>& jobs, long long runStart)
{
    std::set<std::string> folders;
    for (const Job& j : jobs) folders.insert(dirName(j.dst));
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

// What the conversion did, for -v.
std::string convertFile(const std::string& src, const std::string& dst, const ConvertArgs& a)
{
    if (src != "-" && dst != "-") refuseOverwritingSource(src, dst);
    Picture pic = readPicture(src, a.from, ReadMode::Exact);
    reportNotes(displayName(src), pic);
    std::string from = shapeOf(pic.info.format, pic);
    bool reduced = false;
    Picture out = fitForWriting(std::move(pic), a.to, a.reduce, displayName(src), &reduced);
    if (!reduced && a.reduce.tuned)
        warn(displayName(src), "the colour reduction options had no effect: " + formatLabel(a.to) +
                                   " takes the picture as it is");
    out.info.texts = textsToWrite(out, a.to);
    writeDestination(dst, a.to, out);
    return "zvconv: " + displayName(src) + " -> " + (dst == "-" ? "standard output" : dst) + ": " + from + " to " +
           shapeOf(a.to, out) + (reduced ? " (colours reduced)" : "") + ", " +
           (a.to == kRawImage ? std::string("no texts") : textKeys(textsToWrite(out, a.to)));
}

JobResult runJob(const Job& job, const ConvertArgs& a)
{
    if (!job.early.empty()) return {JobStatus::Failed, job.early};
    if (a.noClobber && job.dst != "-" && exists(job.dst))
        return {JobStatus::Skipped, "zvconv: " + job.dst + ": exists; kept (--no-clobber)"};
    WarningScope held; // this file's warnings, printed before its result
    try {
        std::string done = convertFile(job.src, job.dst, a);
        return {JobStatus::Converted, verbosity() == Verbosity::Verbose ? done : std::string()};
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

void printSummary(const ConvertArgs& a, size_t total, const BatchResult& r, size_t skippedFiles)
{
    if (verbosity() == Verbosity::Quiet) return;
    std::cout << "zvconv: converted " << r.converted << " of " << total << " file" << (total == 1 ? "" : "s");
    if (!a.outDir.empty()) std::cout << " into " << a.outDir;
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
    prepareOutputFolders(jobs, runStart);
    if (verbosity() == Verbosity::Verbose)
        for (const std::string& f : skippedFiles)
            std::cerr << ("zvconv: " + f + ": skipped: not a picture in any installed format\n") << std::flush;
    unsigned workers = a.jobs ? a.jobs : defaultJobs();
    JobRunner run = [&a](const Job& job) { return runJob(job, a); };
    BatchResult r = workers > 1 && jobs.size() > 1 ? runParallel(jobs, run, workers) : runSerial(jobs, run);
    printSummary(a, jobs.size() + skippedFiles.size(), r, skippedFiles.size());
    return r.failed ? kExitFailed : kExitOk;
}

} // namespace zvconv
