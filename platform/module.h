// The folder of a module's own file, where buffer files, logs and caches live.
#pragma once

#include <string>

namespace platform {

// Folder (no trailing slash) of the shared object or program that contains
// `address`. $TARVEL_MODULE_DIR, or an override set below, takes precedence so
// that tests running in parallel never share files.
std::string ModuleFolder(const void* address);
// Absolute path of the file that contains `address` (ignores the overrides).
std::string ModulePath(const void* address);

// Process-wide override of ModuleFolder (empty: none).
void SetModuleFolderOverride(const std::string& folder);

// Joins a folder and a file name with one '/'.
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace platform
