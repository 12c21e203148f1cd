// A daemon's plugin that reports the BMC's identity, built as a module of
// its own. The host (two_plugins.cpp) loads two of them; each keeps its
// identity object for the life of the process, as a plugin would.
#include <qel/qelIpmi.h>

#include <string>

extern "C" __attribute__((visibility("default"))) bool qel_plugin_identity(std::string* version) {
    static qelIpmi::QelIpmiDeviceIdData identity;
    identity.update();
    *version = identity.getVersion();
    return identity.hasBmc();
}
