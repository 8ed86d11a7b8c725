// The sample table behind a real `main`, so that tests can check the exit statuses a shell sees.

#include "inflight/runner/run_tests.hpp"
#include "sample_tests.hpp"

int main(int argc, char** argv) {
    return inflight::runner::run_tests(inflight::runner::samples::verdict_table(), argc, argv);
}
