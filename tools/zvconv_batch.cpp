// Batch runners. Workers are processes, not threads: the settings profile
// returns strings in one process-wide buffer. The parent hands out one job
// at a time over a pipe per worker and prints every result itself, so the
// progress line, the error lines and the summary are the same as in one
// process.
#include "zvconv_batch.h"
#include "zvconv_admission.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace zvconv {

namespace {

// The progress line on a terminal; nothing when standard error is piped.
class Progress {
public:
    // Whether to draw is settled once, here, so the verbosity has to be set before a batch starts.
    explicit Progress(size_t total)
        : total_(total), tty_(::isatty(STDERR_FILENO) == 1 && verbosity() != Verbosity::Quiet)
    {
    }
    // Wipes the line at the end of the batch, so whatever is printed next starts on an empty line.
    ~Progress() { clear(); }

    void show(size_t done, const std::string& name)
    {
        if (!tty_) return;
        std::fprintf(stderr, "\r\033[Kzvconv: [%zu/%zu] %s", done, total_, name.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void error(const std::string& line)
    {
        // Without this the message would be appended to the progress text. The progress line comes
        // back with the next show().
        clear();
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
    void clear()
    {
        // shown_ is set only on a terminal, so no escape sequence reaches a redirected standard
        // error.
        if (!shown_) return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        shown_ = false;
    }

private:
    size_t total_;
    bool tty_;
    bool shown_ = false;
};

void record(BatchResult& r, Progress& p, const JobResult& result)
{
    switch (result.status) {
    case JobStatus::Converted:
        ++r.converted;
        if (result.damaged) ++r.damaged;
        if (!result.message.empty()) p.error(result.message); // -v: the file and what became of it
        break;
    case JobStatus::Failed:
        ++r.failed;
        p.error(result.message);
        break;
    case JobStatus::Skipped:
        ++r.skipped;
        if (verbosity() == Verbosity::Verbose && !result.message.empty()) p.error(result.message);
        break;
    }
}

// ---- pipes ----

bool writeAll(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        // A signal may interrupt the call before any byte is moved; that is retried. A short write
        // just advances p and goes round again.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool readAll(int fd, void* data, size_t n)
{
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        // Zero is end of file, so a peer that closes in the middle of a record gives false, just
        // like one that closes before it.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

struct ResultHeader {
    int32_t job;
    int32_t status;  // JobStatus
    uint32_t length; // of the message that follows
    int32_t damaged;
};

// Shared limit of both pipe ends: the sender cuts its message to it, so a greater length can only
// mean a damaged record.
constexpr uint32_t kMaxErrorLine = 16384;

bool sendResult(int fd, int32_t job, const JobResult& result)
{
    std::string line = result.message.substr(0, kMaxErrorLine);
    ResultHeader h{job, static_cast<int32_t>(result.status), static_cast<uint32_t>(line.size()), result.damaged};
    std::string message(reinterpret_cast<const char*>(&h), sizeof(h));
    message += line;
    return writeAll(fd, message.data(), message.size());
}

bool receiveResult(int fd, int32_t& job, JobResult& result)
{
    ResultHeader h{};
    if (!readAll(fd, &h, sizeof(h)) || h.length > kMaxErrorLine || h.status < 0 || h.status > 2) return false;
    result.message.assign(h.length, '\0');
    if (h.length && !readAll(fd, result.message.data(), h.length)) return false;
    result.status = static_cast<JobStatus>(h.status);
    result.damaged = h.damaged != 0;
    job = h.job;
    return true;
}

// ---- workers ----

struct Worker {
    pid_t pid = -1;
    int taskFd = -1;   // parent writes job numbers
    int resultFd = -1; // parent reads results
    // Job the parent is waiting for, or -1 when idle. The poll loop watches only workers with a
    // job here.
    int32_t current = -1;
};

void closeFd(int& fd)
{
    if (fd >= 0) ::close(fd);
    // Resetting to -1 makes a second call harmless; retire() may run on a worker whose task pipe
    // assign() has already closed.
    fd = -1;
}

[[noreturn]] void workerMain(int taskFd, int resultFd, const std::vector<Job>& jobs, const JobRunner& run)
{
    // The child inherits the parent's list of temporaries and must not remove them when a signal
    // stops it.
    forgetInheritedTemporaries();
    int32_t job = -1;
    // Blocks until the parent sends a number. The usual end is the parent closing the task pipe,
    // which makes readAll return false.
    while (readAll(taskFd, &job, sizeof(job)) && job >= 0 && static_cast<size_t>(job) < jobs.size()) {
        if (!sendResult(resultFd, job, run(jobs[static_cast<size_t>(job)]))) break;
    }
    // No exit handlers: they belong to the parent (its private settings folder).
    ::_exit(0);
}

bool startWorker(Worker& w, std::vector<Worker>& started, const std::vector<Job>& jobs, const JobRunner& run)
{
    int task[2], result[2];
    if (::pipe(task) != 0) return false;
    if (::pipe(result) != 0) {
        ::close(task[0]);
        ::close(task[1]);
        return false;
    }
    // Empties the stdio buffers before the fork, so the child starts with no copy of pending text
    // that it could print a second time.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child inherits the parent's pipe ends of the workers started earlier. If it kept a
        // task end open, that worker would not see end of file when the parent closes its own, and
        // waitAll() would hang.
        for (Worker& other : started) {
            closeFd(other.taskFd);
            closeFd(other.resultFd);
        }
        ::close(task[1]);
        ::close(result[0]);
        workerMain(task[0], result[1], jobs, run);
    }
    ::close(task[0]);
    ::close(result[1]);
    if (pid < 0) {
        ::close(task[1]);
        ::close(result[0]);
        return false;
    }
    w.pid = pid;
    w.taskFd = task[1];
    w.resultFd = result[0];
    return true;
}

// Gives an idle worker the next job when it is admitted; tells it to
// finish when every job has started. False when it stays idle or finished.
bool assign(Worker& w, Admission& a)
{
    if (w.taskFd < 0 || w.current >= 0) return false;
    if (a.allStarted()) {
        closeFd(w.taskFd);
        return false;
    }
    long job = a.start();
    if (job < 0) return false;
    int32_t number = static_cast<int32_t>(job);
    if (!writeAll(w.taskFd, &number, sizeof(number))) {
        a.giveBack(); // for another worker, or the parent when every worker is gone
        closeFd(w.taskFd);
        return false;
    }
    w.current = number;
    return true;
}

std::string deathText(pid_t pid)
{
    int status = 0;
    // Waits for the process and reaps it. The caller has closed both pipes by now, so a worker
    // that is still alive is on its way out.
    if (::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status))
        return "the worker process was killed by signal " + std::to_string(WTERMSIG(status));
    return "the worker process ended unexpectedly";
}

void retire(Worker& w)
{
    closeFd(w.taskFd);
    closeFd(w.resultFd);
}

// Reads one result from a worker that poll() reported, leaving it idle;
// false when the worker is gone (its job then counts as failed).
bool collect(Worker& w, const std::vector<Job>& jobs, BatchResult& r, Progress& p, size_t& done)
{
    int32_t job = -1;
    JobResult result;
    if (!receiveResult(w.resultFd, job, result) || job != w.current) {
        retire(w); // a worker still running sees its task pipe close and ends
        const std::string& src = jobs[static_cast<size_t>(w.current)].src;
        record(r, p, {JobStatus::Failed, failureText(Failure(src, deathText(w.pid)))});
        if (!jobs[static_cast<size_t>(w.current)].dst.empty())
            removeAbandonedTemporaries(jobs[static_cast<size_t>(w.current)].dst);
        p.show(++done, src);
        w.pid = -1;
        w.current = -1;
        return false;
    }
    record(r, p, result);
    p.show(++done, jobs[static_cast<size_t>(job)].src);
    w.current = -1;
    return true;
}

void assignIdle(std::vector<Worker>& pool, Admission& a)
{
    for (Worker& w : pool)
        if (w.pid > 0) assign(w, a);
}

void waitAll(std::vector<Worker>& workers)
{
    for (Worker& w : workers) {
        // The pipes must close before the wait, as an idle worker sits in read() until its task
        // pipe ends.
        retire(w);
        if (w.pid > 0) {
            int status = 0;
            while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

} // namespace

BatchResult runSerial(const std::vector<Job>& jobs, const JobRunner& run)
{
    BatchResult r;
    Progress p(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        // Shows the count finished so far, so the first of three jobs appears as [0/3].
        p.show(i, jobs[i].src);
        record(r, p, run(jobs[i]));
    }
    return r;
}

BatchResult runParallel(const std::vector<Job>& jobs, const JobRunner& run, unsigned workers, uint64_t budget)
{
    size_t count = std::min<size_t>(workers, jobs.size());
    std::vector<Worker> pool;
    pool.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        Worker w;
        if (!startWorker(w, pool, jobs, run)) break;
        pool.push_back(w);
    }
    if (pool.empty()) return runSerial(jobs, run);

    BatchResult r;
    Progress p(jobs.size());
    std::vector<uint64_t> costs;
    for (const Job& j : jobs) costs.push_back(j.cost);
    Admission admission(std::move(costs), budget);
    size_t done = 0;
    assignIdle(pool, admission);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Worker*> owners;
        for (Worker& w : pool)
            if (w.current >= 0) {
                fds.push_back({w.resultFd, POLLIN, 0});
                owners.push_back(&w);
            }
        if (fds.empty()) break;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            admission.finish(static_cast<size_t>(owners[i]->current));
            collect(*owners[i], jobs, r, p, done);
        }
        assignIdle(pool, admission);
    }
    waitAll(pool);
    // Jobs no worker could take (every worker gone) run here.
    for (; !admission.allStarted(); admission.skip()) {
        p.show(done++, jobs[admission.next()].src);
        record(r, p, run(jobs[admission.next()]));
    }
    return r;
}

} // namespace zvconv
