// Times whole processes, interleaved: each round runs every command once, in
// an order shuffled anew each round (fixed seed), so drift in the machine and
// the phase of the kernel's timer tick hit all of them alike. Prints per command the median,
// minimum and maximum of the wall-clock time from fork to reaped exit, in milliseconds.
//   interleave RUNS WARMUP cmd args... -- cmd args... [-- ...]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Returns the elapsed time; failed counts exits other than 0.
double run_once(std::vector<char*>& argv, int& failed) {
    double start = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null < 0) _exit(127);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double elapsed = now_ms() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: interleave RUNS WARMUP cmd... [-- cmd...]\n");
        return 2;
    }
    int runs = std::atoi(argv[1]);
    int warmup = std::atoi(argv[2]);
    std::vector<std::vector<char*>> cmds(1);
    for (int i = 3; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            cmds.emplace_back();
        } else {
            cmds.back().push_back(argv[i]);
        }
    }
    for (auto& c : cmds) c.push_back(nullptr);
    size_t n = cmds.size();
    std::vector<std::vector<double>> times(n);
    std::vector<int> failed(n, 0);
    std::vector<size_t> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = k;
    unsigned int seed = 1;
    for (int r = 0; r < warmup + runs; ++r) {
        for (size_t k = n; k > 1; --k) std::swap(order[k - 1], order[rand_r(&seed) % k]);
        for (size_t k = 0; k < n; ++k) {
            size_t i = order[k];
            double t = run_once(cmds[i], failed[i]);
            if (r >= warmup) times[i].push_back(t);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        std::vector<double>& t = times[i];
        std::sort(t.begin(), t.end());
        double median =
            t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
        std::string name;
        for (char** a = cmds[i].data(); *a; ++a)
            name += (name.empty() ? "" : " ") + std::string(*a);
        std::printf("%-40s median %8.2f ms  min %8.2f  max %8.2f  runs %zu  failed %d\n",
                    name.c_str(), median, t.front(), t.back(), t.size(), failed[i]);
    }
    return 0;
}
