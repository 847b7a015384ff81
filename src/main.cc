// Corvane's desktop program.
#include "desktop/host/app_run.h"

int main(int argc, char** argv) { return run(argc, argv); }
