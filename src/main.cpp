/*
 * Passes the command line to the suite and returns its exit status.
 */
#include "inflight/tests/suite.hpp"

int main(int argc, char** argv) {
    return inflight::tests::main(argc, argv);
}
