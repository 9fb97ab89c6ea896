// The firmware and package download commands of the USB controls whose
// firmware set is a start boot loader and a firmware image with a library
// package beside them: from a folder the operator chooses, a folder given,
// a zip file, and the package alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "control/usb/usb_link.h"

namespace tvusb {

// Senders of a library package from a folder and from a zip file.
struct PackageSenders {
    std::function<BOOL(const std::string&)> folder;
    std::function<BOOL(const std::string&)> zip;
};

// The senders of the shared package code (DownloadFolderPackage,
// DownloadPackageFile) on these units under this run flag.
PackageSenders DefaultPackageSenders(CUSBLibrary& units, const std::atomic<int32_t>* runFlag);

// Without an open unit each command warns with the model's "Not find" text
// and answers FALSE. Every file of the firmware set is checked before the
// package or a frame goes out. The package step fails the download, unless
// the model tests a firmware tag and some unit runs other firmware.
int32_t DownloadFW(CUSBLibrary& units, const PackageSenders& senders, std::string* szFolder, bool package,
                   bool startBoot, bool debugBoot);
int32_t DownloadFWSilentMode(CUSBLibrary& units, const PackageSenders& senders, const std::string& szFolder,
                             bool package, bool startBoot, bool debugBoot);
int32_t DownloadFWZipFile(CUSBLibrary& units, const PackageSenders& senders, std::string* szZipFile, bool package,
                          bool startBoot, bool debugBoot);
int32_t DownloadPackage(CUSBLibrary& units, const PackageSenders& senders, std::string* szFolder);
int32_t DownloadPackageSilentMode(CUSBLibrary& units, const PackageSenders& senders, const std::string& szFolder);

}  // namespace tvusb
