// Which pictures of a batch may be converted at once: those whose declared
// bitmap bytes fit a memory budget together, started in their order.
#ifndef ZARVEL_TOOLS_ZVCONV_ADMISSION_H
#define ZARVEL_TOOLS_ZVCONV_ADMISSION_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zvconv {

class Admission {
public:
    Admission(std::vector<uint64_t> costs, uint64_t budget) : costs_(std::move(costs)), budget_(budget) {}

    // The next job when it may start now, else -1: its cost fits beside
    // those running, or nothing runs (a job above the budget runs alone). A
    // job that does not fit waits, and so do those after it.
    long start()
    {
        if (next_ >= costs_.size()) return -1;
        uint64_t cost = costs_[next_];
        if (running_ > 0 && (cost > budget_ || inFlight_ > budget_ - cost)) return -1;
        inFlight_ += cost;
        ++running_;
        return static_cast<long>(next_++);
    }
    void finish(size_t job)
    {
        inFlight_ -= costs_[job];
        --running_;
    }
    // The job start() just gave could not be handed out: it is next again.
    void giveBack()
    {
        finish(--next_);
    }
    bool allStarted() const { return next_ >= costs_.size(); }
    // Jobs not started yet, for the caller to run itself: start() without
    // the budget.
    size_t next() const { return next_; }
    void skip() { ++next_; }

private:
    std::vector<uint64_t> costs_;
    uint64_t budget_;
    size_t next_ = 0;
    uint64_t inFlight_ = 0;
    size_t running_ = 0;
};

} // namespace zvconv

#endif
