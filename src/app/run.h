// The program's entry after main(): prepares the process environment, builds
// the shell configuration on a thread with an 8 MiB stack, runs the window
// shell's main loop with the program's hooks, and ends the process with the
// loop's exit code. A fatal start-up error ends it with status 101.
#pragma once

namespace quillmarsh::lib {

[[noreturn]] void run(int argc, char** argv);

}  // namespace quillmarsh::lib
