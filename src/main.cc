// The process entry point; everything it does is in src/app.
#include "app/run.h"

int main(int argc, char** argv) { return lumatrace::app::Run(argc, argv); }
