#include "cli_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cli {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// valgrind starts every traced program through its own 64-bit launcher,
// whose loader refuses a 32-bit preload with a notice on standard error. The
// notice is the harness's, not the program's.
std::string withoutLauncherNotice(const std::string& err, const std::string& preload) {
    const std::string notice = "ERROR: ld.so: object '" + preload +
                               "' from LD_PRELOAD cannot be preloaded (wrong ELF class: "
                               "ELFCLASS32): ignored.\n";
    std::string out = err;
    for (size_t p; (p = out.find(notice)) != std::string::npos;) out.erase(p, notice.size());
    return out;
}

// A script or log of the caller's environment must not steer this run.
void forgetStandInSettings() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "FAKE_", 5) == 0) names.emplace_back(*e, std::strcspn(*e, "="));
    for (const std::string& n : names) unsetenv(n.c_str());
}

}  // namespace

const char* valgrind() { return std::getenv("QEL_VALGRIND"); }

std::string missingLauncher() {
    const char* v = valgrind();
    if (v != nullptr && access(v, X_OK) != 0)
        return std::string("needs valgrind: '") + v + "' is not installed";
    return "";
}

Outcome run(const Program& program, const std::vector<std::string>& args, const std::string& script,
            const char* stdoutTo) {
    char dir_template[] = "/tmp/qel-cli-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::string dir = dir_template;
    const std::string script_path = dir + "/script", log_path = dir + "/log",
                      out_path = dir + "/out", err_path = dir + "/err";
    std::ofstream(script_path) << script;

    std::vector<std::string> env_assign = {"LD_PRELOAD=" + program.preload,
                                           program.scriptVariable + "=" + script_path,
                                           "ASAN_OPTIONS=verify_asan_link_order=0"};
    if (!program.logVariable.empty()) env_assign.push_back(program.logVariable + "=" + log_path);
    std::vector<std::string> argv;
    if (valgrind() != nullptr) {
        // The launcher brings memcheck's flags. Through env, so that only the
        // program (possibly 32-bit) gets the preload, not the valgrind launcher.
        argv = {valgrind(), "--trace-children=yes", "/usr/bin/env"};
        argv.insert(argv.end(), env_assign.begin(), env_assign.end());
        env_assign.clear();
    }
    argv.push_back(program.path);
    argv.insert(argv.end(), args.begin(), args.end());

    const pid_t pid = fork();
    if (pid == 0) {
        const int out =
            open(stdoutTo ? stdoutTo : out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        forgetStandInSettings();
        for (auto& a : env_assign) putenv(a.data());
        std::vector<char*> cargv;
        cargv.reserve(argv.size() + 1);
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        alarm(program.timeLimit);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    Outcome o;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    o.out = slurp(out_path);
    o.err = slurp(err_path);
    if (valgrind() != nullptr) o.err = withoutLauncherNotice(o.err, program.preload);
    o.pid = pid;
    o.log = slurp(log_path);
    for (const auto& p : {script_path, log_path, out_path, err_path}) std::remove(p.c_str());
    rmdir(dir.c_str());
    return o;
}

void expectRefused(const Program& program, const std::string& script, const std::string& message) {
    SCOPED_TRACE(script);
    const Outcome o = run(program, {}, script);
    EXPECT_EQ("", o.out);
    EXPECT_NE(std::string::npos, o.err.find(message)) << o.err;
    EXPECT_EQ(128 + SIGABRT, o.status);
}

void expectExactly(const std::string& out, const std::string& err, int status, const Outcome& o) {
    EXPECT_EQ(out, o.out);
    EXPECT_EQ(err, o.err);
    EXPECT_EQ(status, o.status);
}

}  // namespace cli
