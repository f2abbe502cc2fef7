/*
 * Passes the command-line arguments to entry_point and returns its exit code.
 */
#include "app/run.h"

int main(int argc, char** argv) { return velmora::app::entry_point(argc, argv); }
