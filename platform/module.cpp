/*
 * Finds which loaded file contains an address, derives its folder and joins paths. ModuleFolder
 * takes the override first, then the environment variable, and only then asks ModulePath. The
 * override is shared by all threads and guarded by g_mutex.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

std::mutex g_mutex;
std::string g_override;

std::string Canonical(const char* path) {
    char buf[PATH_MAX];
    if (!path || !*path || !::realpath(path, buf)) return {};
    return buf;
}

}  // namespace

std::string ModulePath(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (!address || !::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP)) return {};
    // The main program's entry has no name of its own; dli_fname would be argv[0].
    if (!map || !map->l_name || !*map->l_name) return Canonical("/proc/self/exe");
    return Canonical(map->l_name);
}

std::string ModuleFolder(const void* address) {
    {
        std::lock_guard<std::mutex> l(g_mutex);
        if (!g_override.empty()) return g_override;
    }
    if (const char* env = std::getenv("TARVEL_MODULE_DIR"); env && *env) return env;
    std::string path = ModulePath(address);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // A file directly under the root gives "/", where the plain cut would give an empty string.
    return slash == 0 ? "/" : path.substr(0, slash);
}

void SetModuleFolderOverride(const std::string& folder) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_override = folder;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    // "/a//" and "/b" give "/a/b". A folder of "/" leaves head empty, so "/" and "b" give "/b" and
    // not "//b".
    size_t end = folder.find_last_not_of('/');
    std::string head = end == std::string::npos ? std::string() : folder.substr(0, end + 1);
    size_t start = name.find_first_not_of('/');
    std::string tail = start == std::string::npos ? std::string() : name.substr(start);
    return head + '/' + tail;
}

}  // namespace platform
