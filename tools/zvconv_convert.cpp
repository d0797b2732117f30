// zvconv SRC DST and zvconv convert SRC... --to FORMAT: one picture at a
// time through MMIO, each written beside its destination and renamed into
// place; batches in one process or in worker processes.
#include "zvconv.h"
#include "zvconv_batch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <new>

namespace zvconv {

namespace {

const char kConvertHelp[] =
    "usage: zvconv convert [options] SRC... --to FORMAT [--out-dir DIR]\n"
    "\n"
    "Converts many pictures to FORMAT (FourCC or extension name: png, mag,\n"
    "p2, jpg, mmim). Each SRC.ext becomes DIR/SRC.<format extension>; without\n"
    "--out-dir each output goes beside its source. One file's failure does not\n"
    "stop the batch; the exit code is 1 when any file failed.\n"
    "\n"
    "options:\n"
    "  --to FORMAT        destination format (required)\n"
    "  --out-dir DIR      output folder (created when missing)\n"
    "  --from FORMAT      read every SRC as FORMAT instead of identifying it\n"
    "  --set APP.KEY=VALUE  a format option for this run only (repeatable)\n"
    "  --strip            leave the source's texts (author, title, comment) out\n"
    "  --strict           a damaged source (a warning) fails instead of converting\n"
    "  -j N, --jobs N     convert in N worker processes (default 1)\n";

struct Options {
    FOURCC from = 0;
    FOURCC to = 0;
    std::string toText;
    std::string outDir;
    bool hasOutDir = false;
    unsigned jobs = 1;
    bool hasJobs = false;
    std::vector<std::string> settings;
    std::vector<std::string> files;
    bool help = false;
};

const std::string& valueOf(const std::vector<std::string>& args, size_t& i, const std::string& option)
{
    if (++i == args.size()) throw UsageError(option + " needs a value");
    return args[i];
}

Options parseOptions(const std::vector<std::string>& args)
{
    Options o;
    bool onlyFiles = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (onlyFiles || a.empty() || a[0] != '-' || a == "-") {
            o.files.push_back(a);
        } else if (a == "--") {
            onlyFiles = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--from") {
            const std::string& v = valueOf(args, i, a);
            o.from = formatByName(v);
            if (o.from != kRawImage) requireReadable(o.from, v);
        } else if (a == "--to") {
            o.toText = valueOf(args, i, a);
            o.to = formatByName(o.toText);
        } else if (a == "--out-dir") {
            o.outDir = valueOf(args, i, a);
            o.hasOutDir = true;
        } else if (a == "--strip") {
            textPolicy().strip = true;
        } else if (a == "--strict") {
            textPolicy().strict = true;
        } else if (a == "--set") {
            o.settings.push_back(valueOf(args, i, a));
        } else if (a.rfind("--set=", 0) == 0) {
            o.settings.push_back(a.substr(6));
        } else if (a == "-j" || a == "--jobs") {
            o.jobs = static_cast<unsigned>(parseCount(valueOf(args, i, a), a, 1, 256));
            o.hasJobs = true;
        } else if (a.rfind("-j", 0) == 0 && a.size() > 2) {
            o.jobs = static_cast<unsigned>(parseCount(a.substr(2), "-j", 1, 256));
            o.hasJobs = true;
        } else {
            throw UsageError("unknown option '" + a + "'");
        }
    }
    return o;
}

void requireDestination(Options& o)
{
    if (o.to != kRawImage) requireWritable(o.to, o.toText);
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

// Destinations of a batch; a destination that another job also writes, or
// that is another job's source, is refused before anything runs.
std::vector<Job> planJobs(const Options& o)
{
    std::vector<Job> jobs;
    std::map<FileId, std::string> sources;
    for (const std::string& src : o.files) {
        FileId id{};
        if (fileId(src, id)) sources.emplace(id, src);
    }
    std::map<std::string, std::string> destinations;
    std::string ext = extensionFor(o.to);
    for (const std::string& src : o.files) {
        Job job;
        job.src = src;
        job.dst = joinPath(o.hasOutDir ? o.outDir : dirName(src), stemOf(src) + "." + ext);
        auto [it, fresh] = destinations.emplace(job.dst, src);
        FileId id{};
        if (!fresh)
            job.early = failureText(Failure(src, "output " + job.dst + " is already written from " + it->second));
        else if (fileId(job.dst, id) && sources.count(id) && sources[id] != src)
            job.early = failureText(Failure(src, "output " + job.dst + " would overwrite " + sources[id] +
                                                     ", a source of this batch"));
        jobs.push_back(job);
    }
    return jobs;
}

void convertFile(const std::string& src, const std::string& dst, FOURCC from, FOURCC to)
{
    refuseOverwritingSource(src, dst);
    Picture pic = readPicture(src, from);
    reportNotes(src, pic);
    writeReplacing(dst, [&](const std::string& temp) { writePicture(temp, to, pic); });
}

} // namespace

std::string failureText(const Failure& f) { return "zvconv: " + f.file + ": " + f.what(); }

std::string runJob(const Job& job, FOURCC from, FOURCC to)
{
    if (!job.early.empty()) return job.early;
    try {
        convertFile(job.src, job.dst, from, to);
        return {};
    } catch (const Failure& f) {
        return failureText(f);
    } catch (const std::bad_alloc&) {
        return failureText(Failure(job.src, "out of memory"));
    } catch (const std::exception& e) {
        return failureText(Failure(job.src, e.what()));
    }
}

int commandConvertPair(const std::vector<std::string>& args)
{
    Options o = parseOptions(args);
    if (o.help) {
        std::cout << kUsage;
        return kExitOk;
    }
    if (o.hasOutDir || o.hasJobs) throw UsageError("--out-dir and -j belong to 'zvconv convert'");
    if (o.files.size() != 2) throw UsageError("expected SRC and DST");
    const std::string& dst = o.files[1];
    if (!o.to) {
        o.to = formatByExtension(dst);
        o.toText = dst;
        if (!o.to) throw UsageError(dst + ": cannot tell the format from the extension; use --to FORMAT");
    }
    requireDestination(o);
    applySettings(o.settings);
    std::string error = runJob(Job{o.files[0], dst, {}}, o.from, o.to);
    if (error.empty()) return kExitOk;
    std::cerr << error << std::endl;
    return kExitFailed;
}

int commandConvert(const std::vector<std::string>& args)
{
    Options o = parseOptions(args);
    if (o.help) {
        std::cout << kConvertHelp;
        return kExitOk;
    }
    if (!o.to) throw UsageError("convert needs --to FORMAT");
    if (o.files.empty()) throw UsageError("convert needs at least one SRC");
    requireDestination(o);
    applySettings(o.settings);
    if (o.hasOutDir) makeDirectories(o.outDir);
    std::vector<Job> jobs = planJobs(o);
    BatchResult r = o.jobs > 1 && jobs.size() > 1 ? runParallel(jobs, o.from, o.to, o.jobs)
                                                  : runSerial(jobs, o.from, o.to);
    std::cout << "zvconv: converted " << r.converted << " of " << jobs.size() << " file"
              << (jobs.size() == 1 ? "" : "s");
    if (o.hasOutDir) std::cout << " into " << o.outDir;
    if (r.failed) std::cout << ", " << r.failed << " failed";
    std::cout << std::endl;
    return r.failed ? kExitFailed : kExitOk;
}

} // namespace zvconv
