// Library packages ("LiBpAcK" record chains) to every open unit: a package
// file, the "*.lpf" files of a folder, the package entry of a zip file, and a
// package folder. The package file of a model is the data file of its first
// firmware set.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "control/usb/usb_link.h"

namespace tvusb {

// Load parameters: the model's package file (folder or zip), and the
// package files the operator chooses or a folder holds ("*.lpf").
constexpr uint32_t kPackageParameter = 0x34000000;
constexpr uint32_t kSelectedPackageParameter = 0x30500000;

enum class PackageSend { Sent, Skipped, Failed };

// A package file the operator or a folder names: Skipped when it cannot be
// opened or does not start with the package magic; else sent and polled.
PackageSend SendSelectedPackage(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, const std::string& path);
// A package file whose record chain must cover it exactly, sent and polled.
BOOL SendLibraryPackageFile(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, const std::string& path);
// Every "*.lpf" file of a folder in name order; files without the magic are
// skipped, the first failure ends with FALSE.
BOOL SendFolderLpfFiles(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, const std::string& folder);
// The folder's package file when it holds one, else its "*.lpf" files.
BOOL DownloadFolderPackage(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, const std::string& folder);
// The package entry of a zip file.
BOOL DownloadPackageFile(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, const std::string& zipPath);

// The package files the operator chooses in the file dialog (several at
// once), started at *szFolder, each sent when it starts with the package
// magic; *szFolder becomes the folder of the last file sent. Without an open
// unit the model's "Not find" warning; FALSE on Cancel or a failed send.
BOOL DownloadSelPackage(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, std::string* szFolder);
// The package file given, without a dialog; TRUE only when it was sent.
BOOL DownloadSelPackageSilentMode(CUSBLibrary& units, const std::atomic<int32_t>* runFlag,
                                  const std::string& path);

// The package chooser's check: a folder holding the package file or a
// "*.lpf" file, or a zip file with the package entry.
bool PackageSelectable(const std::string& path, const UsbLinkValues& link);

}  // namespace tvusb
