/*
 * Entry point: passes the build's version and the arguments to Run, whose result is the exit
 * status.
 */
#include "lifecycle/run.h"

int main(int argc, char** argv) { return quarvel::Run(QUARVEL_VERSION, argc, argv); }
