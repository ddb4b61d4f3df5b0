/*
 * Hands the command line to run_worker and returns its status.
 */
#include "worker.h"

int main(int argc, char** argv) { return zelvar::asr::run_worker(argc, argv); }
