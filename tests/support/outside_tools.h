// Outside tools (mkfs.ext4, img2simg, simg2img, GNU tar, python3, ...) that
// some tests run through the shell to build or check files.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tvtest {

// Full path of an outside tool (PATH, then the sbin and bin folders), or empty
// when it is not installed.
inline std::string Tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string full = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(full.c_str(), X_OK) == 0) return full;
        at = end + 1;
    }
    return {};
}

inline bool HaveTool(const std::string& name) { return !Tool(name).empty(); }

// Runs a shell command and tells whether it exited with 0. With out, its
// standard output is kept there; without, all its output is dropped.
inline bool Shell(const std::string& command, std::string* out = nullptr) {
    FILE* p = popen((out ? command : command + " >/dev/null 2>&1").c_str(), "r");
    if (!p) return false;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) text.append(chunk, n);
    const int rc = pclose(p);
    if (out) *out = text;
    return rc == 0;
}

// One shell word, whatever the text holds.
inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// An ext4 file system of `size` ("4M") with 4 KiB blocks, made by mkfs.ext4
// from the folder `tree`; `options` are more of mkfs.ext4's.
inline bool MakeExt4(const std::string& tree, const std::string& image, const std::string& size,
                     const std::string& options = "") {
    const std::string mkfs = Tool("mkfs.ext4");
    return !mkfs.empty() && Shell(Quote(mkfs) + " -q -F -b 4096 " + (options.empty() ? "" : options + " ") + "-d " +
                                  Quote(tree) + " " + Quote(image) + " " + size);
}

}  // namespace tvtest
