/*
 * Encodes and decodes the header that may lead a buffer image, and puts one into the open buffer
 * file. Decoding, encoding and field access share one layout table, so a field's place and width
 * are stated once. Reading fills vendorFields_ from the start of the buffer. Writing replaces a
 * header that is already there; otherwise the buffer file is renamed, a fresh one of the same size
 * is opened and the old data are copied in behind the header's room. Until that copy is complete,
 * the renamed file is what a failure or a stop goes back to.
 */
#include "control/buffer/formats/vendor_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/messages.h"
#include "platform/module.h"

namespace tvbuf {

// The rows must stand in VendorField order, because FieldText and SetFieldText use the enum value
// as the index. Country, for example, gives header offset 24, width 40 and slot offset 21, since
// Model's slot before it takes 21 bytes.
const std::array<VendorFieldLayout, kVendorFieldCount>& VendorFieldLayouts() {
#define TV_FIELD(name) \
    VendorFieldLayout { offsetof(VendorHeader, name), sizeof(VendorHeader::name), offsetof(VendorHeaderFields, name) }
    static const std::array<VendorFieldLayout, kVendorFieldCount> layouts{
        TV_FIELD(Model),   TV_FIELD(Country),  TV_FIELD(Customer),  TV_FIELD(Date),
        TV_FIELD(Manager), TV_FIELD(Version),  TV_FIELD(CheckSum),  TV_FIELD(CRCSum),
        TV_FIELD(ProductNo), TV_FIELD(Memory), TV_FIELD(SecCode),   TV_FIELD(Etc)};
#undef TV_FIELD
    return layouts;
}

std::string_view FieldText(const VendorHeaderFields& fields, VendorField field) {
    const VendorFieldLayout& f = VendorFieldLayouts()[static_cast<size_t>(field)];
    const char* slot = reinterpret_cast<const char*>(&fields) + f.slotOffset;
    return std::string_view(slot, strnlen(slot, f.width));
}

void SetFieldText(VendorHeaderFields& fields, VendorField field, std::string_view text) {
    const VendorFieldLayout& f = VendorFieldLayouts()[static_cast<size_t>(field)];
    char* slot = reinterpret_cast<char*>(&fields) + f.slotOffset;
    // Clearing width + 1 bytes first removes the rest of a longer earlier text and leaves the NUL
    // that the copy, cut to width, does not reach.
    std::memset(slot, 0, f.width + 1);
    std::memcpy(slot, text.data(), std::min(text.size(), f.width));
}

bool HasVendorMagic(const uint8_t* data, size_t length) {
    return data && length >= 4 && Le32(data) == kVendorMagic;
}

VendorHeaderFields DecodeVendorHeader(const uint8_t* header) {
    // The zeroed slots supply each field's NUL: the copy moves just the header's width and leaves
    // the last byte of a slot alone.
    VendorHeaderFields fields{};
    auto* slots = reinterpret_cast<uint8_t*>(&fields);
    for (const VendorFieldLayout& f : VendorFieldLayouts())
        std::memcpy(slots + f.slotOffset, header + f.headerOffset, f.width);
    return fields;
}

std::array<uint8_t, kVendorHeaderSize> EncodeVendorHeader(const VendorHeaderFields& fields) {
    std::array<uint8_t, kVendorHeaderSize> header;
    // The order matters: the zeros go over the 0xFF fill, then the magic and the fields over the
    // zeros. A slot's extra NUL byte is not copied, as the next field starts right there.
    header.fill(0xFF);
    std::fill(header.begin(), header.begin() + kVendorZeroEnd, 0);
    PutLe32(header.data(), kVendorMagic);
    const auto* slots = reinterpret_cast<const uint8_t*>(&fields);
    for (const VendorFieldLayout& f : VendorFieldLayouts())
        std::memcpy(header.data() + f.headerOffset, slots + f.slotOffset, f.width);
    return header;
}

namespace {

// Copies the first `length` bytes of a file to the buffer from offset
// kVendorHeaderSize, one buffer window per step; the load progress counts the
// windows of bytes copied.
bool CopyBehindHeader(CMemoryMapFile& buf, const std::string& path, uint64_t length, const RunFlag* run) {
    int fd = tvbuf::OpenInputFile(path);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    length = std::min(length, static_cast<uint64_t>(st.st_size));
    const uint64_t W = kWindowSize;
    Progress progress(buf.OwnerWindow(), CC_FILE_OPEN);
    progress.Range((length + W - 1) / W);
    std::unique_ptr<uint8_t[]> block(new uint8_t[W]);
    uint64_t copied = 0;
    bool ok = true;
    while (ok && copied < length && Running(run)) {
        const uint64_t at = kVendorHeaderSize + copied;
        // A piece ends at the next window boundary at the latest, so no write spans two windows
        // and later pieces start on a boundary.
        const uint64_t n = std::min(length - copied, W - at % W);
        for (uint64_t got = 0; ok && got < n;) {
            ssize_t r = pread(fd, block.get() + got, static_cast<size_t>(n - got), static_cast<off_t>(copied + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) ok = false;
            else got += static_cast<uint64_t>(r);
        }
        if (ok && !buf.WriteData(at, block.get(), n)) ok = false;
        if (ok) {
            copied += n;
            progress.Step((copied + W - 1) / W);
        }
    }
    progress.End();
    close(fd);
    // A stop leaves copied below length, so it reports failure as well and the caller restores the
    // old file.
    return ok && copied == length;
}

}  // namespace
}  // namespace tvbuf

using namespace tvbuf;

// A negative unit index leaves the number out: "Header_tv.dat", against "HHeader2_tv.dat" for unit
// 2 with the prefix.
std::string CMemoryMapFile::VendorTransientPath() const {
    char name[32];
    const char* prefix = hPrefixNames_ ? "H" : "";
    if (unitIndex_ < 0)
        std::snprintf(name, sizeof name, "%sHeader_tv.dat", prefix);
    else
        std::snprintf(name, sizeof name, "%sHeader%d_tv.dat", prefix, unitIndex_);
    return platform::JoinPath(Folder(), name);
}

bool CMemoryMapFile::ReopenBufferFile(bool truncate) {
    // A fresh file stands where the old one was moved away.
    return OpenOwnBufferFile(truncate, truncate, truncate);
}

BOOL CMemoryMapFile::ReadVendorHeader() {
    if (fd_ < 0 || !mapped_ || bufferSize_ < kVendorMinBuffer) return FALSE;
    // Cleared before the read, so a buffer without a header leaves empty fields and not those of
    // an earlier image.
    vendorFields_ = {};
    uint8_t head[offsetof(VendorHeader, Zero)];
    if (!ReadData(0, head, sizeof head) || !HasVendorMagic(head, sizeof head)) return FALSE;
    vendorFields_ = DecodeVendorHeader(head);
    return TRUE;
}

// The fields come by value because ReadVendorHeader overwrites vendorFields_ on the way; passing
// that very member therefore works.
BOOL CMemoryMapFile::WriteVendorHeader(VendorHeaderFields fields, const RunFlag* run, bool sumsStamp,
                                       std::optional<uint8_t> blank) {
    // The header needs a whole 1,024 bytes of buffer.
    if (fd_ < 0 || !mapped_ || bufferSize_ < kVendorHeaderSize) return FALSE;
    if (!ReadVendorHeader()) {
        // Move the data up by the header through a transient file; the
        // buffer keeps its size, so the data's last 1,024 bytes fall off.
        const uint64_t size = bufferSize_;
        uint64_t written = 0;
        // The bytes about to fall off have to be counted here, while the old mapping is still
        // open.
        if (model_.headers.vendorHeaderLogsCut) {
            std::array<uint8_t, kVendorHeaderSize> tail{};
            if (!ReadData(size - tail.size(), tail.data(), tail.size())) return FALSE;
            written = static_cast<uint64_t>(
                std::count_if(tail.begin(), tail.end(), [b = blank.value_or(0xFF)](uint8_t v) { return v != b; }));
        }
        const std::string transient = VendorTransientPath();
        UnmapBlock(FALSE);
        CloseMapping();
        CloseFile();
        unlink(transient.c_str());
        if (rename(bufferFilePath_.c_str(), transient.c_str()) != 0) {
            std::string text = FormatSystemError();
            unlink(transient.c_str());
            if (ReopenBufferFile(false)) CreateMapping(size);
            if (ownerWindow_)
                SendMessage(ownerWindow_, UM_MESSAGE_REQUEST, MK_ERROR, reinterpret_cast<LPARAM>(text.c_str()));
            return FALSE;
        }
        // With a buffer of exactly 1,024 bytes the length is 0, and the copy succeeds without
        // moving anything.
        if (!ReopenBufferFile(true) || !CreateMapping(size) ||
            !CopyBehindHeader(*this, transient, size - kVendorHeaderSize, run)) {
            // Put the old file back under its name, so no data are lost.
            UnmapBlock(FALSE);
            CloseMapping();
            CloseFile();
            // The rename replaces the partly filled new file.
            if (rename(transient.c_str(), bufferFilePath_.c_str()) == 0 && ReopenBufferFile(false))
                CreateMapping(size);
            return FALSE;
        }
        unlink(transient.c_str());
        if (written)
            Log("Vendor header: the data's last %llu bytes were cut, %llu of them not blank.",
                static_cast<unsigned long long>(kVendorHeaderSize), static_cast<unsigned long long>(written));
    }
    vendorFields_ = fields;
    const auto header = EncodeVendorHeader(fields);
    return sumsStamp ? WriteStamp(0, header.data(), header.size()) : WriteData(0, header.data(), header.size());
}
