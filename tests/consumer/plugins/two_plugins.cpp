// A daemon that loads the plugins named on its command line, each with
// RTLD_LOCAL as plugin hosts do, and asks each for the BMC's identity. One
// line per plugin: its file, whether the BMC answered, the version string.
#include <dlfcn.h>

#include <iostream>
#include <string>

namespace {
using Identity = bool (*)(std::string*);
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        void* plugin = dlopen(argv[i], RTLD_NOW | RTLD_LOCAL);
        if (plugin == nullptr) {
            std::cerr << dlerror() << std::endl;
            return 1;
        }
        auto identity = reinterpret_cast<Identity>(dlsym(plugin, "qel_plugin_identity"));
        if (identity == nullptr) {
            std::cerr << argv[i] << ": no qel_plugin_identity" << std::endl;
            return 1;
        }
        std::string version;
        bool answered = identity(&version);
        std::cout << argv[i] << ": " << (answered ? "answered" : "no BMC") << ' ' << version
                  << std::endl;
    }
    return 0;
}
