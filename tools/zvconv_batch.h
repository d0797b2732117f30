// Running the jobs of a batch: in this process, or in worker processes.
#ifndef ZARVEL_TOOLS_ZVCONV_BATCH_H
#define ZARVEL_TOOLS_ZVCONV_BATCH_H

#include "zvconv.h"

#include <string>
#include <vector>

namespace zvconv {

struct Job {
    std::string src;
    std::string dst;
    std::string early; // error line decided before the batch runs, if any
};

struct BatchResult {
    size_t converted = 0;
    size_t failed = 0;
};

// Converts one job; "" on success, else the error line to print.
std::string runJob(const Job& job, FOURCC from, FOURCC to);

BatchResult runSerial(const std::vector<Job>& jobs, FOURCC from, FOURCC to);
// Same results and output files as runSerial, from `workers` processes.
BatchResult runParallel(const std::vector<Job>& jobs, FOURCC from, FOURCC to, unsigned workers);

} // namespace zvconv

#endif
