#include "cli_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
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

// The files of one run, in a directory of their own, removed whatever way
// the run ends.
struct RunFiles {
    RunFiles() {
        char name[] = "/tmp/qel-cli-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = name;
        script = dir + "/script";
        log = dir + "/log";
        out = dir + "/out";
        err = dir + "/err";
    }
    ~RunFiles() {
        for (const std::string* p : {&script, &log, &out, &err}) std::remove(p->c_str());
        rmdir(dir.c_str());
    }
    RunFiles(const RunFiles&) = delete;
    RunFiles& operator=(const RunFiles&) = delete;
    std::string dir, script, log, out, err;
};

// In the child, a step that failed: its name and errno go up the report
// pipe, which an exec closes empty, and the child ends.
[[noreturn]] void childFailed(int report, const char* step) {
    const int err = errno;
    const std::string what = std::string(step) + ": " + std::strerror(err);
    const ssize_t ignored = write(report, what.data(), what.size());
    static_cast<void>(ignored);  // nothing is left to tell it to
    _exit(127);
}

// Every descriptor from 3 on, whoever opened it (this process, or what
// started it), closed by the exec.
void closeOnExecFromThree(int report) {
#ifdef SYS_close_range
    const unsigned cloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC, Linux 5.11
    if (syscall(SYS_close_range, 3U, ~0U, cloexec) == 0) return;
#endif
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) childFailed(report, "opendir /proc/self/fd");
    for (const dirent* e; (e = readdir(fds)) != nullptr;) {
        const int fd = std::atoi(e->d_name);  // "." and ".." read as 0
        if (fd > 2 && fd != dirfd(fds) && fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            childFailed(report, "fcntl");
    }
    closedir(fds);
}

// `fd`, open close-on-exec, as the descriptor `target` the program keeps.
void keepAs(int report, int fd, int target) {
    if (fd == target) {
        if (fcntl(fd, F_SETFD, 0) != 0) childFailed(report, "fcntl");
    } else if (dup2(fd, target) != target) {
        childFailed(report, "dup2");
    }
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
    const RunFiles files;
    const std::string &script_path = files.script, &log_path = files.log, &out_path = files.out,
                      &err_path = files.err;
    if (!(std::ofstream(script_path) << script))
        throw std::runtime_error("cannot write the script");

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

    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // The program gets 0, 1 and 2 and nothing else: every other descriptor
    // of the child is closed by the exec.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
        const int out = open(stdoutTo ? stdoutTo : out_path.c_str(), flags, 0600);
        if (out < 0) childFailed(report[1], "open standard output");
        const int err = open(err_path.c_str(), flags, 0600);
        if (err < 0) childFailed(report[1], "open standard error");
        keepAs(report[1], out, 1);
        keepAs(report[1], err, 2);
        closeOnExecFromThree(report[1]);
        forgetStandInSettings();
        for (auto& a : env_assign)
            if (putenv(a.data()) != 0) childFailed(report[1], "putenv");
        alarm(program.timeLimit);
        execv(cargv[0], cargv.data());
        childFailed(report[1], "execv");
    }
    close(report[1]);
    std::string failed;
    char buf[256];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) != 0;) {
        if (n > 0) failed.append(buf, static_cast<size_t>(n));
        if (n < 0 && errno != EINTR) break;
    }
    close(report[0]);
    Outcome o;
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid) throw std::runtime_error("waitpid failed");
    if (!failed.empty()) throw std::runtime_error("starting " + program.path + ": " + failed);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    o.out = slurp(out_path);
    o.err = slurp(err_path);
    if (valgrind() != nullptr) o.err = withoutLauncherNotice(o.err, program.preload);
    o.pid = pid;
    o.log = slurp(log_path);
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
