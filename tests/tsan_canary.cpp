// A deliberate data race. Under ThreadSanitizer it must be reported and fail
// the run; the thread-sanitizer step runs it first to prove that a real
// report would fail the step.
#include <cstdio>
#include <thread>

namespace {
int shared_counter = 0;
void bump()
{
    for (int i = 0; i < 100000; ++i) ++shared_counter;
}
} // namespace

int main()
{
    std::thread a(bump), b(bump);
    a.join();
    b.join();
    std::printf("%d\n", shared_counter);
    return 0;
}
