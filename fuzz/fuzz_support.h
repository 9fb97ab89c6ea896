// Set-up shared by the loader fuzz targets: a private folder holding the input
// file, and one buffer kept from run to run.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "control/buffer/storage/memory_map_file.h"
#include "platform/module.h"

namespace fuzz {

inline std::string g_folder;
inline std::string g_input;
inline CMemoryMapFile* g_buffer = nullptr;

inline void RemoveFolder() {
    delete g_buffer;
    unlink(g_input.c_str());
    unlink((g_folder + "/Log").c_str());
    rmdir(g_folder.c_str());
}

// A file where the log folder would be, so that the log lines of the runs
// go nowhere instead of filling the folder.
inline void NoLogFolder() {
    const int fd = open((g_folder + "/Log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    close(fd);
}

// Makes the folder (the module folder too, with no log folder) and an open
// buffer with no mapping yet; both go again at exit.
inline void SetUp(const char* inputName) {
    // A memory file system where there is one: rewriting the input file on
    // a disk file system waits for write-back on every run.
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/tarvel-fuzz-XXXXXX" : "/tmp/tarvel-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    g_folder = tmpl;
    g_input = g_folder + "/" + inputName;
    platform::SetModuleFolderOverride(g_folder);
    NoLogFolder();
    g_buffer = new CMemoryMapFile();
    g_buffer->SetFlushMMF(FALSE);
    g_buffer->OpenBufferFile(-1);
    std::atexit(RemoveFolder);
}

// Replaces the input file with these bytes.
inline void WriteInput(const std::string& bytes) {
    int fd = open(g_input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    close(fd);
}

}  // namespace fuzz
