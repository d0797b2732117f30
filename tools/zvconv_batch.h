// Running the jobs of a batch: in this process, or in worker processes.
#ifndef ZARVEL_TOOLS_ZVCONV_BATCH_H
#define ZARVEL_TOOLS_ZVCONV_BATCH_H

#include "zvconv.h"

#include <functional>
#include <string>
#include <vector>

namespace zvconv {

struct Job {
    std::string src;
    std::string dst;
    std::string early; // error line decided before the batch runs, if any
    uint64_t cost = 0; // the bitmap bytes its header declares: what it takes of the batch's memory
};

enum class JobStatus : int32_t { Converted = 0, Failed = 1, Skipped = 2 };

struct JobResult {
    JobStatus status = JobStatus::Converted;
    std::string message; // the error line, why the job was skipped, or with -v what was converted
    bool damaged = false; // converted from a source with damage notes
};

struct BatchResult {
    size_t converted = 0;
    size_t failed = 0;
    size_t skipped = 0;
    size_t damaged = 0; // of the converted
};

// Converts one job.
using JobRunner = std::function<JobResult(const Job&)>;

BatchResult runSerial(const std::vector<Job>& jobs, const JobRunner& run);
// Same results and output files as runSerial, from `workers` processes.
// Jobs start in order while the costs of those running fit `budget`
// bytes; a job that does not fit waits, and one above the budget runs
// alone.
BatchResult runParallel(const std::vector<Job>& jobs, const JobRunner& run, unsigned workers, uint64_t budget);

} // namespace zvconv

#endif
