// The one way the CLI cases run a real program: under its preloaded
// stand-in, driven by a control script, with standard output, standard
// error and exit status captured whole, and compared exactly. With
// QEL_VALGRIND naming the memcheck launcher, the program runs under it,
// which turns any error or leak into status 99.
#ifndef QEL_CLI_RUNNER_H
#define QEL_CLI_RUNNER_H

#include <string>
#include <vector>

namespace cli {

struct Program {
    std::string path;
    std::string preload;         // the stand-in's shared library
    std::string scriptVariable;  // where the stand-in looks for its script
    std::string logVariable;     // where it writes its log, if it keeps one
    // Seconds, then SIGALRM ends the run (status 142), so that a program
    // that hangs fails its case instead of stalling the suite; 0: none.
    unsigned timeLimit = 0;
};

struct Outcome {
    std::string out, err;
    int status = -1;  // the exit status, or 128 + the signal that ended it
    int pid = 0;
    std::string log;  // what the stand-in logged
};

// One run with `args`; standard output goes to `stdoutTo` instead of being
// read back when that is given.
Outcome run(const Program& program, const std::vector<std::string>& args, const std::string& script,
            const char* stdoutTo = nullptr);

// A script the stand-in must refuse: the program is stopped with the kit's
// message (`message` is on standard error) before it prints anything.
void expectRefused(const Program& program, const std::string& script, const std::string& message);

// The memcheck launcher of this run, or null.
const char* valgrind();
// Why this run cannot take place as asked ("needs valgrind: ..."), or empty.
std::string missingLauncher();

// Each of the three compared on its own, so that a failure shows them all.
void expectExactly(const std::string& out, const std::string& err, int status, const Outcome& o);

}  // namespace cli

#endif  // QEL_CLI_RUNNER_H
