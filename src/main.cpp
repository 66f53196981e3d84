// Process entry: the program's start-up, its window shell's main loop and its
// end all happen in lib::run, which never returns.
#include "app/run.h"

int main(int argc, char** argv) { quillmarsh::lib::run(argc, argv); }
