/*
 * Saves a UFS header block with its unit descriptors, partition entries and file names as a
 * four-sheet .xlsx workbook, and loads such a workbook back. Tables of Field tie a column to its
 * place in the block, so ValueText on saving and StoreField on loading work from one description.
 * Saving writes a temporary file, syncs it and renames it over the target. Loading sends each zip
 * entry it reads through MemberDevice and PartXml, which enforce the limits, to a parser.
 * WorkbookLoader keeps the order: sheet list, relationships, shared strings, then the sheets,
 * which depend on all three.
 */
#include "control/dialogs/workbook/ufs_workbook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <xlsxwriter.h>

#include <QIODevice>
#include <QString>
#include <QXmlStreamReader>
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "control/buffer/ufs/ufs_texts.h"
#include "platform/desktop.h"

namespace tvbuf {

namespace {

// ---------------------------------------------------------------------------
// The columns of the sheets and where their values live.

enum class Kind {
    Text,   // bytes up to the first NUL; `cap` bytes at most read back
    Hex8,   // "0x%02X"
    Hex16,  // "0x%04X", a little-endian word
    Hex32,  // "0x%08X", a little-endian double word
    HexBE,  // "0x" and "%02X" per byte: the bytes in order, the low bits of the value last
};

// One column: its heading, how its bytes become cell text and where they lie. Saving and loading
// both use it, so a change of offset, width or kind affects both directions.
struct Field {
    std::string_view name;
    Kind kind;
    size_t offset;  // in the block or in one unit descriptor
    size_t width;   // bytes of the field
    // A cap one below the width (127 of 128) keeps a closing NUL after loading; a cap equal to the
    // width (8 of 8) lets a full text end without one.
    size_t cap = 0; // Text: bytes kept on reading
};

// Unit n starts at this offset plus n times the size of one descriptor.
constexpr size_t kUnitsOffset = offsetof(UfsHeader, Units);

// UFSHeader without its last column, Partitions (a number).
constexpr Field kHeaderFields[] = {
    {kUfsHeaderFields[0], Kind::Text, offsetof(UfsHeader, Signature), 8, 8},
    {kUfsHeaderFields[1], Kind::Text, offsetof(UfsHeader, Version), 4, 4},
    {kUfsHeaderFields[2], Kind::Hex8, offsetof(UfsHeader, Reserved1), 1},
    {kUfsHeaderFields[3], Kind::Hex8, offsetof(UfsHeader, Reserved2), 1},
    {kUfsHeaderFields[4], Kind::Hex8, offsetof(UfsHeader, bBootLunEn), 1},
    {kUfsHeaderFields[5], Kind::Hex8, offsetof(UfsHeader, bConfigDescrLock), 1},
    {kUfsHeaderFields[6], Kind::Hex16, offsetof(UfsHeader, Size), 2},
    {kUfsHeaderFields[7], Kind::Hex8, offsetof(UfsHeader, Provisioning), 1},
    {kUfsHeaderFields[8], Kind::Hex8, offsetof(UfsHeader, bRefClkFreq), 1},
    {kUfsHeaderFields[9], Kind::Text, offsetof(UfsHeader, ManufacturerName), 128, 127},
    {kUfsHeaderFields[10], Kind::Text, offsetof(UfsHeader, ProductName), 128, 127},
    {kUfsHeaderFields[11], Kind::Hex16, offsetof(UfsHeader, BlankData), 2},
};
// The added 1 is the Partitions column, handled outside the table. A name added to only one of the
// two lists stops the build here.
static_assert(std::size(kHeaderFields) + 1 == kUfsHeaderFields.size());

// These offsets count from the start of the whole block, like those of the header table, so both
// use the same base pointer; the unit table below counts from a single descriptor.
constexpr Field kDeviceFields[] = {
    {kDeviceDescriptorFields[0], Kind::Hex8, offsetof(UfsHeader, bLength), 1},
    {kDeviceDescriptorFields[1], Kind::Hex8, offsetof(UfsHeader, bDescriptorType), 1},
    {kDeviceDescriptorFields[2], Kind::Hex8, offsetof(UfsHeader, DescReserved1), 1},
    {kDeviceDescriptorFields[3], Kind::Hex8, offsetof(UfsHeader, bBootEnable), 1},
    {kDeviceDescriptorFields[4], Kind::Hex8, offsetof(UfsHeader, bDescrAccessEn), 1},
    {kDeviceDescriptorFields[5], Kind::Hex8, offsetof(UfsHeader, bInitPowerMode), 1},
    {kDeviceDescriptorFields[6], Kind::Hex8, offsetof(UfsHeader, bHighPriorityLUN), 1},
    {kDeviceDescriptorFields[7], Kind::Hex8, offsetof(UfsHeader, bSecureRemovalType), 1},
    {kDeviceDescriptorFields[8], Kind::Hex8, offsetof(UfsHeader, bInitActiveICCLevel), 1},
    {kDeviceDescriptorFields[9], Kind::Hex16, offsetof(UfsHeader, wPeriodicRTCUpdate), 2},
    {kDeviceDescriptorFields[10], Kind::HexBE, offsetof(UfsHeader, DescReserved2), 5},
};
static_assert(std::size(kDeviceFields) == kDeviceDescriptorFields.size());

// UnitDescriptor after its first column, LUN (a number).
constexpr Field kUnitFields[] = {
    {kUnitDescriptorFields[0], Kind::Hex8, offsetof(UfsUnitDescriptor, bLUEnable), 1},
    {kUnitDescriptorFields[1], Kind::Hex8, offsetof(UfsUnitDescriptor, bBootLunID), 1},
    {kUnitDescriptorFields[2], Kind::Hex8, offsetof(UfsUnitDescriptor, bLUWriteProtect), 1},
    {kUnitDescriptorFields[3], Kind::Hex8, offsetof(UfsUnitDescriptor, bMemoryType), 1},
    {kUnitDescriptorFields[4], Kind::Hex32, offsetof(UfsUnitDescriptor, dNumAllocUnits), 4},
    {kUnitDescriptorFields[5], Kind::Hex8, offsetof(UfsUnitDescriptor, bDataReliability), 1},
    {kUnitDescriptorFields[6], Kind::Hex8, offsetof(UfsUnitDescriptor, bLogicalBlockSize), 1},
    {kUnitDescriptorFields[7], Kind::Hex8, offsetof(UfsUnitDescriptor, bProvisioningType), 1},
    {kUnitDescriptorFields[8], Kind::Hex16, offsetof(UfsUnitDescriptor, wContextCapabilities), 2},
    {kUnitDescriptorFields[9], Kind::HexBE, offsetof(UfsUnitDescriptor, Reserved), 3},
};
static_assert(std::size(kUnitFields) == kUnitDescriptorFields.size());

constexpr std::string_view kLunColumn = "LUN";
// WriteSheets uses the position in this list as column number and ReadPartitionSheet as index, so
// a new order must be carried into both.
constexpr std::string_view kPartitionColumns[] = {"Partition", "DataOffset", "LUN", "Start", "Size", "FileName"};

constexpr const char* kSheetHeader = "UFSHeader";
constexpr const char* kSheetDevice = "DeviceDescriptor";
constexpr const char* kSheetUnit = "UnitDescriptor";
constexpr const char* kSheetPartition = "PartitionTable";

// The limits of reading one XML part of a workbook. A workbook of ours
// holds parts of a few MiB at most, texts of a few hundred bytes and
// elements some ten levels deep.
constexpr uint64_t kMaxPartBytes = 16ull << 20;
constexpr uint64_t kMaxRunBytes = 1ull << 20;  // a text or a tag
constexpr int kMaxAttributes = 256;              // of one tag
// Also sizes the array in PartXml, which has one slot more because depth counts from 1.
constexpr int kMaxDepth = 64;
constexpr int kMaxNamespaces = 128;  // declarations in force at once

void ErrorBox(const std::string& path, const std::string& text) {
    platform::Desktop().MessageBox(nullptr, platform::BoxKind::Error, path, text);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[64];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would need, which can exceed the buffer, so it is
    // cut to the 63 characters that fit. A negative result, an error, gives an empty text.
    return n > 0 ? std::string(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1)) : std::string();
}

// ---------------------------------------------------------------------------
// Writing.

// Latin-1 bytes as UTF-8. A literal "_xHHHH_" gets its underscore escaped, as
// the reader decodes such sequences.
std::string CellText(std::string_view bytes) {
    auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string escaped;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // All seven characters must match: "_x0041_" becomes "_x005F_x0041_", which DecodeEscapes
        // turns back into "_x0041_", while "_x41_" goes out unchanged.
        if (bytes[i] == '_' && i + 6 < bytes.size() && bytes[i + 1] == 'x' && isHex(bytes[i + 2]) &&
            isHex(bytes[i + 3]) && isHex(bytes[i + 4]) && isHex(bytes[i + 5]) && bytes[i + 6] == '_') {
            escaped += "_x005F_";
            // Only the underscore is used up. The loop goes on at the 'x', so a closing underscore
            // that also opens another sequence is tested in its turn.
            continue;
        }
        escaped += bytes[i];
    }
    return QString::fromLatin1(escaped.data(), static_cast<qsizetype>(escaped.size())).toUtf8().toStdString();
}

std::string FieldBytes(const uint8_t* base, const Field& f) {
    const char* p = reinterpret_cast<const char*>(base + f.offset);
    // A text that fills its field has no NUL, so the search is bounded by the width.
    return std::string(p, strnlen(p, f.width));
}

std::string ValueText(const uint8_t* base, const Field& f) {
    const uint8_t* p = base + f.offset;
    switch (f.kind) {
        case Kind::Text:
            return FieldBytes(base, f);
        case Kind::Hex8:
            return Format("0x%02X", p[0]);
        case Kind::Hex16: {
            uint16_t v;
            // Copied out because the offset need not be aligned for a direct read. On a
            // little-endian machine the bytes 34 12 give 0x1234.
            std::memcpy(&v, p, sizeof v);
            return Format("0x%04X", v);
        }
        case Kind::Hex32: {
            uint32_t v;
            std::memcpy(&v, p, sizeof v);
            return Format("0x%08X", v);
        }
        case Kind::HexBE: {
            // The bytes 01 02 03 give 0x010203; no byte order of the machine enters, and the width
            // may be any number of bytes.
            std::string text = "0x";
            for (size_t i = 0; i < f.width; ++i) text += Format("%02X", p[i]);
            return text;
        }
    }
    return {};
}

// Writes one sheet and remembers a failure, so the caller can write everything and ask ok() once.
// The worksheet belongs to the workbook, so a writer must not be used after workbook_close.
class SheetWriter {
public:
    SheetWriter(lxw_workbook* wb, const char* name) : sheet_(workbook_add_worksheet(wb, name)) {}
    bool ok() const { return sheet_ && ok_; }

    void Text(lxw_row_t row, lxw_col_t col, std::string_view bytes) {
        if (!sheet_) return;
        const std::string text = CellText(bytes);
        // With ok_ tested first, the library is not called again after a failed write, and a later
        // success cannot hide the failure.
        ok_ = ok_ && worksheet_write_string(sheet_, row, col, text.c_str(), nullptr) == LXW_NO_ERROR;
    }
    void Number(lxw_row_t row, lxw_col_t col, double value) {
        if (!sheet_) return;
        ok_ = ok_ && worksheet_write_number(sheet_, row, col, value, nullptr) == LXW_NO_ERROR;
    }
    template <typename List>
    void Names(lxw_col_t first, const List& names) {
        // Headings go to row 0, as the library counts rows from 0; the reading side counts from 1
        // and finds them in row 1.
        for (const auto& name : names) Text(0, first++, name);
    }

private:
    lxw_worksheet* sheet_;
    bool ok_ = true;
};

// Precondition: Partitions must not exceed the entry array, since the last loop runs up to it;
// SaveUfsWorkbook tests this. A failure in one sheet does not stop the next ones, the results are
// gathered at the end.
bool WriteSheets(lxw_workbook* wb, const UfsHeader& block, const UfsPartitionFileNames& names) {
    const auto* base = reinterpret_cast<const uint8_t*>(&block);

    SheetWriter header(wb, kSheetHeader);
    header.Names(0, kUfsHeaderFields);
    lxw_col_t col = 0;
    for (const Field& f : kHeaderFields) header.Text(1, col++, ValueText(base, f));
    // The twelve table fields took columns 0 to 11, so col is now 12, below the Partitions
    // heading.
    header.Number(1, col, block.Partitions);

    SheetWriter device(wb, kSheetDevice);
    device.Names(0, kDeviceDescriptorFields);
    col = 0;
    for (const Field& f : kDeviceFields) device.Text(1, col++, ValueText(base, f));

    SheetWriter unit(wb, kSheetUnit);
    unit.Text(0, 0, kLunColumn);
    unit.Names(1, kUnitDescriptorFields);
    // Each unit gets a row, whatever it holds. Its number is written out because loading goes by
    // the LUN column and not by the place of the row.
    for (size_t n = 0; n < kUfsLogicalUnits; ++n) {
        const auto row = static_cast<lxw_row_t>(n + 1);
        unit.Number(row, 0, static_cast<double>(n));
        col = 1;
        for (const Field& f : kUnitFields)
            unit.Text(row, col++, ValueText(base + kUnitsOffset + n * sizeof(UfsUnitDescriptor), f));
    }

    SheetWriter table(wb, kSheetPartition);
    table.Names(0, kPartitionColumns);
    for (size_t i = 0; i < block.Partitions; ++i) {
        const UfsPartitionEntry& e = block.Entries[i];
        const auto row = static_cast<lxw_row_t>(i + 1);
        table.Number(row, 0, static_cast<double>(i));
        table.Number(row, 1, e.DataOffset);
        table.Number(row, 2, e.LUN);
        table.Number(row, 3, e.Start);
        table.Number(row, 4, e.Size);
        table.Text(row, 5, names.Name(i));
    }
    return header.ok() && device.ok() && unit.ok() && table.ok();
}

// Brings the finished data to disk before the rename; otherwise a crash could leave the target
// name on a file whose contents never arrived.
bool SyncFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when fsync
    // failed.
    return close(fd) == 0 && ok;
}

// Makes the rename itself survive a crash by syncing the directory. Failure is not reported, since
// the workbook is already in place. "a.xlsx" gives ".", "/a.xlsx" gives "/" and "/d/a.xlsx" gives
// "/d".
void SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// ---------------------------------------------------------------------------
// Reading: the zip container.

struct ZipCloser {
    void operator()(void* z) const { unzClose(z); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

// The outcome of reading one part, turned into a message by PartReadable. Missing is kept apart
// from Unreadable because a workbook may do without some parts.
enum class PartStatus {
    Ok,
    Missing,
    TooLarge,
    TooLong,
    TooManyAttributes,
    TooDeep,
    TooManyNamespaces,
    Doctype,
    Unreadable,
};

// The open entry of a zip as a device the XML reader pulls from, so that no
// part is ever held whole. It ends the data after kMaxPartBytes inflated
// bytes (whatever the directory says), after a run of kMaxRunBytes without a
// '<' (a text or a tag, attribute values included; neither holds a '<') and
// at a tag with more than kMaxAttributes attributes (the reader compares
// every attribute of a tag with every other).
class MemberDevice final : public QIODevice {
public:
    explicit MemberDevice(unzFile zip) : zip_(zip) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    PartStatus status() const { return status_; }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        // After a refusal or an error each further call fails as well, so the reader cannot get
        // past the point where the data was stopped.
        if (status_ != PartStatus::Ok || maxSize <= 0) return status_ == PartStatus::Ok ? 0 : -1;
        // At most 64 KiB per call, which fits both the unsigned length and the int result of the
        // zip library.
        const int n = unzReadCurrentFile(zip_, data, static_cast<unsigned>(std::min<qint64>(maxSize, 1 << 16)));
        // The end of the entry (0) and an error (negative) both return -1, which tells the reader
        // that no more data follows; only status_ keeps them apart.
        if (n <= 0) {
            if (n < 0) status_ = PartStatus::Unreadable;
            return -1;
        }
        inflated_ += static_cast<uint64_t>(n);
        // Exactly 16 MiB still passes; the first byte beyond is refused.
        if (inflated_ > kMaxPartBytes) return Refuse(PartStatus::TooLarge);
        // The scan keeps its state in members, since a tag or an attribute value may be split
        // between two calls.
        for (int i = 0; i < n; ++i) {
            const char c = data[i];
            if (c == '<') {
                run_ = 0;
                inTag_ = true;
                quote_ = 0;
                attributes_ = 0;
                continue;
            }
            if (++run_ > kMaxRunBytes) return Refuse(PartStatus::TooLong);
            if (!inTag_) continue;
            // Inside a quoted value '=' and '>' are plain data: they neither count as an attribute
            // nor end the tag. Only the same kind of quote closes the value.
            if (quote_ != 0) {
                if (c == quote_) quote_ = 0;
            } else if (c == '"' || c == '\'') {
                quote_ = c;
            } else if (c == '>') {
                inTag_ = false;
            } else if (c == '=' && ++attributes_ > kMaxAttributes) {
                return Refuse(PartStatus::TooManyAttributes);
            }
        }
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    qint64 Refuse(PartStatus status) {
        status_ = status;
        return -1;
    }

    unzFile zip_;
    PartStatus status_ = PartStatus::Ok;
    uint64_t inflated_ = 0;
    uint64_t run_ = 0;  // bytes since the last '<'
    bool inTag_ = false;
    char quote_ = 0;  // of the attribute value the tag is in
    int attributes_ = 0;
};

// The XML reader of one part, counting how deep its elements nest: past
// kMaxDepth it stops with an error, so the reader's own stack stays small.
// It stops too past kMaxNamespaces namespace declarations in force (the
// reader looks up each name among them all), and at a document type
// declaration (no workbook part may have one), so no entity of the part's
// own is ever expanded.
class PartXml {
public:
    explicit PartXml(QIODevice* device) : xml_(device) {}

    QXmlStreamReader::TokenType readNext() {
        const auto token = xml_.readNext();
        if (token == QXmlStreamReader::StartElement) {
            // The root has depth 1. Depth 64 still has a slot in declared_; level 65 stops here
            // before the array is touched.
            if (++depth_ > kMaxDepth) {
                Stop(PartStatus::TooDeep);
            } else {
                declared_[depth_] = static_cast<int>(xml_.namespaceDeclarations().size());
                namespaces_ += declared_[depth_];
                if (namespaces_ > kMaxNamespaces) Stop(PartStatus::TooManyNamespaces);
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // The ending element's declarations go out of force. declared_ is read at the old
            // depth, and only then does depth_ step down.
            namespaces_ -= declared_[depth_--];
        } else if (token == QXmlStreamReader::DTD) {
            Stop(PartStatus::Doctype);
        }
        // Stop raises its error after the token was fetched, so the token is replaced by Invalid
        // and no caller acts on an element that broke a limit.
        return xml_.hasError() ? QXmlStreamReader::Invalid : token;
    }
    bool atEnd() const { return xml_.atEnd(); }
    bool hasError() const { return xml_.hasError(); }
    // Why the reader stopped on its own; Ok when it did not.
    PartStatus stopped() const { return stopped_; }
    QStringView name() const { return xml_.name(); }
    QXmlStreamAttributes attributes() const { return xml_.attributes(); }

    // The text of the element the reader stands on, its children's text
    // included; the reader ends on the element's end.
    QString elementText() {
        QString text;
        // level counts the element itself as 1. An error makes atEnd() true, so broken input ends
        // the loop too, and the caller has to ask hasError().
        for (int level = 1; level > 0 && !atEnd();) {
            const auto token = readNext();
            if (token == QXmlStreamReader::Characters || token == QXmlStreamReader::EntityReference)
                text += xml_.text();
            else if (token == QXmlStreamReader::StartElement)
                ++level;
            else if (token == QXmlStreamReader::EndElement)
                --level;
        }
        return text;
    }
    // Passes over the element the reader stands on.
    void skipElement() {
        for (int level = 1; level > 0 && !atEnd();) {
            const auto token = readNext();
            if (token == QXmlStreamReader::StartElement) ++level;
            else if (token == QXmlStreamReader::EndElement) --level;
        }
    }

private:
    // The raised error alone would look like broken XML; the reason noted here lets ReadPart
    // report which limit was passed.
    void Stop(PartStatus why) {
        stopped_ = why;
        xml_.raiseError(QStringLiteral("refused"));
    }

    QXmlStreamReader xml_;
    int depth_ = 0;
    std::array<int, kMaxDepth + 1> declared_{};  // namespaces declared by each open element
    int namespaces_ = 0;                          // in force
    PartStatus stopped_ = PartStatus::Ok;
};

// Reads one entry, found ignoring case, through `parse` (PartXml& ->
// PartStatus). The limits of the device and the reader come first: a part
// they stopped may merely look broken to `parse`.
template <typename Parse>
PartStatus ReadPart(unzFile zip, const std::string& name, Parse parse) {
    // The 2 makes the zip library ignore case. An empty name, which PartName returns for a target
    // outside the container, counts as missing.
    if (name.empty() || unzLocateFile(zip, name.c_str(), 2) != UNZ_OK) return PartStatus::Missing;
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return PartStatus::Unreadable;
    // An early refusal by the size the directory states; MemberDevice counts the real bytes later,
    // as the stated size may be too low.
    if (info.uncompressed_size > kMaxPartBytes) return PartStatus::TooLarge;
    if (unzOpenCurrentFile(zip) != UNZ_OK) return PartStatus::Unreadable;
    PartStatus status;
    {
        // The reader pulls from the device and the device from the open entry, so this scope ends
        // both before the entry is closed.
        MemberDevice device(zip);
        PartXml xml(&device);
        const PartStatus parsed = parse(xml);
        status = device.status() != PartStatus::Ok ? device.status()
                 : xml.stopped() != PartStatus::Ok ? xml.stopped()
                                                   : parsed;
    }
    // A CRC that does not match (known once the whole entry was read).
    if (unzCloseCurrentFile(zip) != UNZ_OK && status == PartStatus::Ok) status = PartStatus::Unreadable;
    return status;
}

// ---------------------------------------------------------------------------
// Reading: the XML parts.

// Decodes the "_xHHHH_" escapes of cell texts.
QString DecodeEscapes(const QString& text) {
    if (!text.contains(QLatin1String("_x"))) return text;
    auto hexDigit = [](QChar c) {
        const char16_t u = c.unicode();
        if (u >= '0' && u <= '9') return u - '0';
        if (u >= 'a' && u <= 'f') return u - 'a' + 10;
        if (u >= 'A' && u <= 'F') return u - 'A' + 10;
        return -1;
    };
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'_' && i + 6 < text.size() && text[i + 1] == u'x' && text[i + 6] == u'_') {
            int code = 0;
            // A character that is no hex digit sets code to -1, ends the loop and leaves the
            // sequence as literal text. For "_x0041_" code runs 0, 0, 4, 65, which is 'A'.
            for (qsizetype k = 2; k < 6 && code >= 0; ++k) {
                const int d = hexDigit(text[i + k]);
                code = d < 0 ? -1 : code * 16 + d;
            }
            if (code >= 0) {
                out += QChar(static_cast<char16_t>(code));
                // Together with the loop's own step this passes all seven characters, so a decoded
                // underscore never starts another sequence: "_x005F_x0041_" ends as "_x0041_".
                i += 6;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The text of a string item (<si>, <is>): its <t> and the <t> of its runs,
// without phonetic runs. The reader stands on the item's start and ends on its end.
QString ReadStringItem(PartXml& xml) {
    QString text;
    int depth = 1;
    int phonetic = 0;
    while (depth > 0 && !xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (xml.name() == u"rPh") {
                ++phonetic;
            } else if (xml.name() == u"t") {
                const QString t = xml.elementText();
                // elementText has already consumed the end of <t>, so the level counted at its
                // start is taken back here.
                --depth;
                if (phonetic == 0) text += t;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
            if (xml.name() == u"rPh") --phonetic;
        }
    }
    return DecodeEscapes(text);
}

// More shared strings than this make the part too large (a workbook of ours
// holds a few thousand).
constexpr size_t kMaxSharedStrings = 1u << 16;

PartStatus ParseSharedStrings(PartXml& xml, std::vector<QString>& strings) {
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != u"si") continue;
        // Tested before adding: 65536 strings are accepted, one more is refused.
        if (strings.size() == kMaxSharedStrings) return PartStatus::TooLarge;
        // An empty item takes a slot too. Cells name strings by index, so leaving one out would
        // shift all that follow.
        strings.push_back(ReadStringItem(xml));
    }
    return xml.hasError() ? PartStatus::Unreadable : PartStatus::Ok;
}

// With `qualified` set, only an attribute with a prefix or a namespace counts: "r:id" is found
// whatever its prefix, a plain "id" is passed over. Without a match the result is empty.
QString AttributeByLocalName(const QXmlStreamAttributes& attributes, QStringView name, bool qualified) {
    for (const QXmlStreamAttribute& a : attributes)
        if (a.name() == name && (!qualified || !a.namespaceUri().isEmpty() || a.qualifiedName() != a.name()))
            return a.value().toString();
    return {};
}

struct SheetRef {
    QString name, relId;
};

// The sheets of the workbook whose names are among `wanted` (ignoring case;
// the first of each name).
PartStatus ParseWorkbook(PartXml& xml, const QStringList& wanted, std::vector<SheetRef>& sheets) {
    bool root = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        // The first element decides whether this is a workbook at all. A part without any element
        // leaves root false and is refused at the end.
        if (!root) {
            if (xml.name() != u"workbook") return PartStatus::Unreadable;
            root = true;
        } else if (xml.name() == u"sheet") {
            const QString name = xml.attributes().value(QLatin1String("name")).toString();
            const auto known = [&](const SheetRef& s) { return s.name.compare(name, Qt::CaseInsensitive) == 0; };
            // A sheet without a relationship id is still listed, with an empty one, so that
            // FindSheet reports it as damaged and not as absent.
            if (wanted.contains(name, Qt::CaseInsensitive) && std::none_of(sheets.begin(), sheets.end(), known))
                sheets.push_back({name, AttributeByLocalName(xml.attributes(), u"id", true)});
        }
    }
    return root && !xml.hasError() ? PartStatus::Ok : PartStatus::Unreadable;
}

struct Relationship {
    QString id, type, target;
};

// The relationships of the given ids and the first of the shared strings.
PartStatus ParseRelationships(PartXml& xml, const std::vector<SheetRef>& sheets, std::vector<Relationship>& rels) {
    bool shared = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != u"Relationship") continue;
        const QXmlStreamAttributes a = xml.attributes();
        Relationship r{a.value(QLatin1String("Id")).toString(), a.value(QLatin1String("Type")).toString(),
                       a.value(QLatin1String("Target")).toString()};
        // Matched by its ending, because the transitional and strict forms of the format put
        // different namespaces before it.
        const bool isShared = !shared && r.type.endsWith(u"/sharedStrings");
        const bool isSheet = std::any_of(sheets.begin(), sheets.end(), [&](const SheetRef& s) {
            return !s.relId.isEmpty() && s.relId == r.id;
        });
        if (!isShared && !isSheet) continue;
        shared = shared || isShared;
        rels.push_back(std::move(r));
    }
    return xml.hasError() ? PartStatus::Unreadable : PartStatus::Ok;
}

// A relationship's target as a zip entry name: relative to "xl/", or absolute
// with a leading "/". Empty when it leaves the container.
std::string PartName(const QString& target) {
    // "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml" and "../a.xml" gives "a.xml".
    // "../../a.xml" climbs past the root, where parts is already empty, and gives an empty name.
    QString path = target.startsWith(u'/') ? target.mid(1) : QStringLiteral("xl/") + target;
    QStringList parts;
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        if (part == u".") continue;
        if (part == u"..") {
            if (parts.isEmpty()) return {};
            parts.removeLast();
            continue;
        }
        parts.push_back(part);
    }
    return parts.join(u'/').toStdString();
}

struct CellValue {
    bool isText = false;
    QString text;
    double number = 0;
};

using SheetRow = std::map<int, CellValue>;

constexpr int kMaxRow = 1048576;
constexpr int kMaxColumn = 16384;

// The column of a reference ("B7" -> 2).
bool ParseReference(QStringView ref, int& column) {
    qsizetype i = 0;
    int c = 0;
    // Letters are digits in base 26 with A as 1: "AB" gives 1, then 1 * 26 + 2 = 28. The limit is
    // tested after each letter, so a long run of letters cannot overflow c.
    while (i < ref.size() && ref[i].unicode() < 0x80 && ref[i].isLetter()) {
        c = c * 26 + (ref[i].toUpper().unicode() - 'A' + 1);
        if (c > kMaxColumn) return false;
        ++i;
    }
    if (c == 0 || i == ref.size() || !ref[i].isDigit()) return false;
    bool ok = false;
    // The row is only checked for its range, as the enclosing <row> decides where the cell
    // belongs. `column` is set last and keeps its value on failure.
    const int r = ref.mid(i).toInt(&ok);
    if (!ok || r < 1 || r > kMaxRow) return false;
    column = c;
    return true;
}

// Stopped means that onRow wanted no more, which is no error. Broken covers bad XML and also
// impossible values, such as an index past the shared strings.
enum class Walk { Done, Stopped, Broken };

// Hands each <row> of a worksheet, in the order of the file, to `onRow` with
// its cells in the columns `keep` accepts (absent cells: no value); `onRow`
// returns false to stop. Only one row is held at a time.
template <typename Keep, typename OnRow>
Walk WalkSheet(PartXml& xml, const std::vector<QString>& shared, Keep keep, OnRow onRow) {
    // Both hold the last position, because references are optional: a row or cell without one
    // comes directly after the one before. After a cell in column B, a cell without a reference is
    // in column 3.
    int row = 0, column = 0;
    bool inRow = false;
    SheetRow cells;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::EndElement && inRow && xml.name() == u"row") {
            inRow = false;
            if (!onRow(row, cells)) return Walk::Stopped;
            continue;
        }
        if (token != QXmlStreamReader::StartElement) continue;
        if (xml.name() == u"row") {
            if (inRow) return Walk::Broken;
            const QStringView r = xml.attributes().value(QLatin1String("r"));
            if (r.isEmpty()) {
                ++row;
            } else {
                bool ok = false;
                row = r.toInt(&ok);
                // An unreadable number becomes 0, which the range test below turns into Broken.
                if (!ok) row = 0;
            }
            if (row < 1 || row > kMaxRow) return Walk::Broken;
            inRow = true;
            column = 0;
            cells.clear();
            continue;
        }
        if (xml.name() != u"c" || !inRow) continue;
        const QXmlStreamAttributes a = xml.attributes();
        const QStringView ref = a.value(QLatin1String("r"));
        if (ref.isEmpty()) {
            if (++column > kMaxColumn) return Walk::Broken;
        } else if (!ParseReference(ref, column)) {
            return Walk::Broken;
        }
        const QString type = a.value(QLatin1String("t")).toString();
        // Collected first and interpreted after the cell has ended; the optionals tell a missing
        // child from an empty one.
        std::optional<QString> value, inlineText;
        while (!xml.atEnd()) {
            const auto t = xml.readNext();
            if (t == QXmlStreamReader::EndElement && xml.name() == u"c") break;
            if (t != QXmlStreamReader::StartElement) continue;
            if (xml.name() == u"v")
                value = xml.elementText();
            else if (xml.name() == u"is")
                inlineText = ReadStringItem(xml);
            else
                xml.skipElement();
        }
        if (xml.hasError()) return Walk::Broken;
        // Tested only once the cell is read to its end, so the reader and the column count stay in
        // step for unwanted cells too.
        if (!keep(column)) continue;

        CellValue cell;
        if (type == u"inlineStr") {
            // A cell left out of the map is how "no value" reaches onRow.
            if (!inlineText) continue;
            cell.isText = true;
            cell.text = *inlineText;
        } else if (type == u"s") {
            if (!value) continue;
            bool ok = false;
            // The cell holds an index and not the text: "5" takes the sixth shared string.
            const qulonglong index = value->trimmed().toULongLong(&ok);
            if (!ok || index >= shared.size()) return Walk::Broken;
            cell.isText = true;
            cell.text = shared[index];
        } else if (type == u"str" || type == u"d") {
            if (!value) continue;
            cell.isText = true;
            cell.text = *value;
        } else if (type == u"e") {
            continue;  // an error value reads as no value
        } else {
            // Handles plain numbers and each type not named above, booleans with 0 or 1 among
            // them. An empty value counts as none, but text that is no number breaks the sheet.
            if (!value || value->trimmed().isEmpty()) continue;
            bool ok = false;
            cell.number = value->trimmed().toDouble(&ok);
            if (!ok) return Walk::Broken;
        }
        cells[column] = std::move(cell);
    }
    // A row still open at the end means that the part was cut short.
    return xml.hasError() || inRow ? Walk::Broken : Walk::Done;
}

// ---------------------------------------------------------------------------
// Reading: values.

// Text as bytes: Latin-1, a character beyond it becomes '?'.
std::string TextBytes(const QString& text) {
    std::string bytes;
    // Going by whole code points makes a character outside the basic plane one '?' instead of two.
    for (const char32_t c : text.toUcs4()) bytes += c <= 0xFF ? static_cast<char>(c) : '?';
    return bytes;
}

// A number as the cell shows it: at most 15 significant digits ("1.2", "16",
// "1e+20").
std::string NumberText(double value) {
    if (!std::isfinite(value)) return {};
    if (value == 0) return "0";  // not "-0"
    char text[32];
    // Fifteen digits hide binary rounding: the sum 0.1 + 0.2 gives "0.3" and not
    // "0.30000000000000004".
    const int n = std::snprintf(text, sizeof text, "%.15g", value);
    return n > 0 ? std::string(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1)) : std::string();
}

std::string AsText(const CellValue& cell) { return cell.isText ? TextBytes(cell.text) : NumberText(cell.number); }

// A numeric column's value; a text that is no number reads as no value.
std::optional<double> AsNumber(const CellValue& cell) {
    if (!cell.isText) return cell.number;
    bool ok = false;
    const double v = cell.text.trimmed().toDouble(&ok);
    if (!ok) return std::nullopt;
    return v;
}

// Cut to an integer, clamped to the int64 range (NaN: 0).
int64_t ToInteger(double value) {
    if (std::isnan(value)) return 0;
    const double t = std::trunc(value);
    // Tested before the cast, which is undefined outside the int64 range. The upper limit is 2^63,
    // since the largest int64 has no exact double. Within the range 2.9 gives 2 and -2.9 gives -2.
    if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(t);
}

int32_t ToInt32(double value) {
    // 5000000000 fits the 64-bit step and is then clamped to 2147483647.
    return static_cast<int32_t>(std::clamp<int64_t>(ToInteger(value), std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Base 16 with an optional "0x": the hexadecimal digits up to the first other
// character; saturates at the largest value.
uint64_t HexValue(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // "0x1F" and "1F" both give 31. A text without a leading digit gives 0.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        const int c = static_cast<unsigned char>(text[i]);
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        // Tested before the shift, which would push the top four bits out of any value above 2^60
        // - 1.
        if (v > (std::numeric_limits<uint64_t>::max() >> 4)) return std::numeric_limits<uint64_t>::max();
        v = (v << 4) | static_cast<uint64_t>(digit);
    }
    return v;
}

// The reverse of ValueText. Hex columns go through the cell's text even when the cell holds a
// number, so the number 10 is read as 0x10 and stored as 16.
void StoreField(uint8_t* base, const Field& f, const CellValue& cell) {
    uint8_t* p = base + f.offset;
    const std::string text = AsText(cell);
    if (f.kind == Kind::Text) {
        std::memset(p, 0, f.width);
        // Copies the shortest of the text, the cap and the part before a NUL inside the text. The
        // field was cleared in full, so nothing of an earlier, longer text remains behind it.
        std::memcpy(p, text.data(), std::min({text.size(), f.cap, strnlen(text.c_str(), text.size())}));
        return;
    }
    // A value too large for its field keeps only the low bits: 0x1FF in a one-byte column is
    // stored as 0xFF.
    const uint64_t v = HexValue(text);
    switch (f.kind) {
        case Kind::Hex8:
            p[0] = static_cast<uint8_t>(v);
            break;
        case Kind::Hex16: {
            const auto w = static_cast<uint16_t>(v);
            std::memcpy(p, &w, sizeof w);
            break;
        }
        case Kind::Hex32: {
            const auto d = static_cast<uint32_t>(v);
            std::memcpy(p, &d, sizeof d);
            break;
        }
        case Kind::HexBE:
            // The lowest byte goes last: 0x010203 in three bytes is shifted by 16, 8 and 0 and
            // stored as 01 02 03, the order ValueText prints.
            for (size_t i = 0; i < f.width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (f.width - 1 - i)));
            break;
        case Kind::Text:
            break;
    }
}

// One sheet seen as a table: its columns by name (ignoring case) from row 1;
// columns of other names are left alone.
class SheetTable {
public:
    void Open(const SheetRow& header) {
        columns_.clear();
        used_.clear();
        for (const auto& [column, cell] : header) {
            const QString name = cell.isText ? cell.text : QString::fromStdString(NumberText(cell.number));
            if (name.isEmpty()) continue;
            // The header map runs in column order, so the first of equal names is the leftmost.
            columns_.emplace(name.toLower(), column);  // the first of equal names counts
        }
    }
    // The column of a name; nothing when the sheet has none of that name.
    std::optional<int> Column(std::string_view name) const {
        const auto it = columns_.find(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())).toLower());
        if (it == columns_.end()) return std::nullopt;
        return it->second;
    }
    // Marks a named column as one the rows are read in.
    int Use(std::string_view name) {
        // The column must exist, as the optional is read without a test. OpenTable ensures this
        // for the names it was given; any other name has to be checked with Column beforehand.
        const int column = *Column(name);
        used_.push_back(column);
        return column;
    }
    bool Used(int column) const { return std::find(used_.begin(), used_.end(), column) != used_.end(); }

private:
    std::map<QString, int> columns_;
    std::vector<int> used_;
};

// Null stands for an absent cell. The pointer leads into the row and must not be kept after onRow
// returns, since the same map is cleared for the next row.
const CellValue* Value(const SheetRow& row, int column) {
    const auto it = row.find(column);
    return it == row.end() ? nullptr : &it->second;
}

// Holds what the steps of one load hand on to each other: the open zip, the sheets and
// relationships found, and the shared strings. It keeps references to the caller's path, block and
// names, so it must not outlive them.
class WorkbookLoader {
public:
    WorkbookLoader(const std::string& path, UfsHeader& block, UfsPartitionFileNames& names)
        : path_(path), block_(block), names_(names) {}

    BOOL Run() {
        struct stat st{};
        // Lets only a readable regular file through, so a directory or a pipe never reaches the
        // zip library and gets a message of its own.
        if (stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path_.c_str(), R_OK) != 0)
            return Fail("The workbook cannot be opened.");
        zip_.reset(unzOpen64(path_.c_str()));
        if (!zip_) return Fail("The file is not a workbook (.xlsx).");
        const PartStatus status = ReadPart(zip_.get(), "xl/workbook.xml", [&](PartXml& xml) {
            return ParseWorkbook(xml, {kSheetHeader, kSheetDevice, kSheetUnit, kSheetPartition}, sheets_);
        });
        if (status == PartStatus::Missing) return Fail("The file is not a workbook (.xlsx).");
        if (!PartReadable("xl/workbook.xml", status)) return FALSE;
        // The relationships are chosen by the ids of the sheets found above, and one of them may
        // name the shared strings part, so this order is fixed.
        if (!ReadRelationships() || !ReadSharedStrings()) return FALSE;

        // Up to here a failure leaves the caller's data as it was. From here on fields start at
        // zero, which is what an absent cell leaves behind; a later failure returns FALSE with the
        // block partly filled.
        std::memset(&block_, 0, sizeof block_);
        names_.Clear();

        return ReadHeaderSheet() && ReadDeviceSheet() && ReadUnitSheet() && ReadPartitionSheet() ? TRUE : FALSE;
    }

private:
    // Returns FALSE so that a step can show its message and end in one statement; the steps above
    // it just pass the result up.
    BOOL Fail(const std::string& text) {
        ErrorBox(path_, text);
        return FALSE;
    }
    BOOL Damaged(const std::string& part) { return Fail("The workbook is damaged: " + part + " cannot be read."); }

    bool PartReadable(const std::string& part, PartStatus status) {
        switch (status) {
            case PartStatus::Ok:
                return true;
            case PartStatus::TooLarge:
                Fail("The workbook part " + part + " is too large.");
                return false;
            case PartStatus::TooLong:
                Fail("The workbook part " + part + " holds a text or tag longer than " +
                     std::to_string(kMaxRunBytes >> 20) + " MiB.");
                return false;
            case PartStatus::TooManyAttributes:
                Fail("The workbook part " + part + " holds a tag with more than " + std::to_string(kMaxAttributes) +
                     " attributes.");
                return false;
            case PartStatus::TooDeep:
                Fail("The workbook part " + part + " nests its elements deeper than " + std::to_string(kMaxDepth) +
                     " levels.");
                return false;
            case PartStatus::TooManyNamespaces:
                Fail("The workbook part " + part + " declares more than " + std::to_string(kMaxNamespaces) +
                     " namespaces.");
                return false;
            case PartStatus::Doctype:
                Fail("The workbook part " + part +
                     " holds a document type declaration, which a workbook may not hold.");
                return false;
            // A required part that is absent is reported as damage. Callers that can do without a
            // part handle Missing before they come here.
            case PartStatus::Missing:
            case PartStatus::Unreadable:
                break;
        }
        Damaged(part);
        return false;
    }

    bool ReadRelationships() {
        const std::string part = "xl/_rels/workbook.xml.rels";
        const PartStatus status =
            ReadPart(zip_.get(), part, [&](PartXml& xml) { return ParseRelationships(xml, sheets_, rels_); });
        // Without any wanted sheet there is nothing to look up, so the missing part is let pass
        // and FindSheet then names the sheet that is absent.
        if (status == PartStatus::Missing && sheets_.empty()) return true;
        return PartReadable(part, status);
    }

    bool ReadSharedStrings() {
        // The usual name, used when no relationship points to another.
        std::string part = "xl/sharedStrings.xml";
        for (const Relationship& r : rels_)
            if (r.type.endsWith(u"/sharedStrings")) part = PartName(r.target);
        const PartStatus status =
            ReadPart(zip_.get(), part, [&](PartXml& xml) { return ParseSharedStrings(xml, shared_); });
        // A workbook of numbers and inline texts needs no such part. The list then stays empty,
        // and a cell that still names a shared string breaks its sheet.
        if (status == PartStatus::Missing) return true;
        return PartReadable(part, status);
    }

    // Finds the part of the named sheet; false after a message when there is
    // no such sheet.
    bool FindSheet(const char* name) {
        // Goes from the sheet's name to its relationship id, from there to the target and the
        // entry name, which stays in part_ for the WalkPart calls that follow.
        const QString wanted = QString::fromLatin1(name);
        const auto sheet = std::find_if(sheets_.begin(), sheets_.end(), [&](const SheetRef& s) {
            return s.name.compare(wanted, Qt::CaseInsensitive) == 0;
        });
        if (sheet == sheets_.end()) return Fail(std::string("The workbook has no sheet ") + name + ".");
        const auto rel = std::find_if(rels_.begin(), rels_.end(), [&](const Relationship& r) {
            return !sheet->relId.isEmpty() && r.id == sheet->relId;
        });
        part_ = rel == rels_.end() ? std::string() : PartName(rel->target);
        if (part_.empty()) return Damaged(std::string("the sheet ") + name);
        return true;
    }

    // Walks the sheet found last; false after a message when it cannot be read.
    template <typename Keep, typename OnRow>
    bool WalkPart(Keep keep, OnRow onRow) {
        // Each call opens the entry afresh, so a sheet can be walked twice: for its headings and
        // for its rows. A walk stopped by onRow counts as read.
        return PartReadable(part_, ReadPart(zip_.get(), part_, [&](PartXml& xml) {
                                return WalkSheet(xml, shared_, keep, onRow) == Walk::Broken ? PartStatus::Unreadable
                                                                                            : PartStatus::Ok;
                            }));
    }

    // Opens the named sheet as a table that holds every one of `required`.
    template <typename Names>
    bool OpenTable(const char* name, const Names& required, SheetTable& table) {
        if (!FindSheet(name)) return false;
        SheetRow header;
        // Keeps the cells of all columns, as the headings are not known yet, and stops after row 1
        // so that a long sheet is not read in full just for them. Without a row 1 the header stays
        // empty and the first required column is reported.
        const bool read = WalkPart([](int) { return true; }, [&](int row, SheetRow& cells) {
            if (row != 1) return true;
            header = std::move(cells);
            return false;
        });
        if (!read) return false;
        table.Open(header);
        for (const auto& column : required)
            if (!table.Column(column))
                return Fail(std::string("The sheet ") + name + " has no column " + std::string(column) + ".");
        return true;
    }

    // Hands the data rows (all but row 1) to `onRow`, with the used columns.
    template <typename OnRow>
    bool ReadRows(const SheetTable& table, OnRow onRow) {
        // `read` turns false when the sheet is broken, `ok` when onRow refuses a row. In both
        // cases the message has been shown by then.
        bool ok = true;
        const bool read = WalkPart([&](int column) { return table.Used(column); }, [&](int row, const SheetRow& cells) {
            if (row == 1) return true;
            ok = onRow(cells);
            return ok;
        });
        return read && ok;
    }

    template <size_t N>
    std::array<int, N> UseFields(SheetTable& table, const Field (&fields)[N]) {
        std::array<int, N> columns{};
        // columns[i] belongs to fields[i]. StoreRow relies on the same order, and N ties the two
        // lengths together.
        for (size_t i = 0; i < N; ++i) columns[i] = table.Use(fields[i].name);
        return columns;
    }

    template <size_t N>
    static void StoreRow(const SheetRow& row, uint8_t* base, const Field (&fields)[N],
                         const std::array<int, N>& columns) {
        // An absent cell leaves its field alone, at zero or at the value of an earlier row.
        for (size_t i = 0; i < N; ++i)
            if (const CellValue* cell = Value(row, columns[i])) StoreField(base, fields[i], *cell);
    }

    static std::optional<double> Number(const SheetRow& row, int column) {
        const CellValue* cell = Value(row, column);
        return cell ? AsNumber(*cell) : std::nullopt;
    }

    bool ReadHeaderSheet() {
        SheetTable table;
        if (!OpenTable(kSheetHeader, kUfsHeaderFields,  table)) return false;
        const auto columns = UseFields(table, kHeaderFields);
        const int partitions = table.Use(kUfsHeaderFields.back());
        auto* base = reinterpret_cast<uint8_t*>(&block_);
        return ReadRows(table, [&](const SheetRow& row) {
            StoreRow(row, base, kHeaderFields, columns);
            const std::optional<double> v = Number(row, partitions);
            if (!v) return true;
            // The range is tested in 64 bits, before the cast to 16 bits could wrap a large count
            // into a small one: 65537 would become 1.
            const int64_t count = ToInteger(*v);
            if (count < 0 || count > static_cast<int64_t>(kUfsMaxPartitions)) {
                Fail("The workbook holds more than 4069 partitions.");
                return false;
            }
            block_.Partitions = static_cast<uint16_t>(count);
            return true;
        });
    }

    bool ReadDeviceSheet() {
        SheetTable table;
        if (!OpenTable(kSheetDevice, kDeviceDescriptorFields,  table)) return false;
        const auto columns = UseFields(table, kDeviceFields);
        return ReadRows(table, [&](const SheetRow& row) {
            StoreRow(row, reinterpret_cast<uint8_t*>(&block_), kDeviceFields, columns);
            return true;
        });
    }

    bool ReadUnitSheet() {
        SheetTable table;
        if (!OpenTable(kSheetUnit, kUnitDescriptorFields,  table)) return false;
        // LUN is not among the descriptor names that OpenTable has checked, so it is tested here
        // before Use needs it.
        if (!table.Column(kLunColumn))
            return Fail(std::string("The sheet ") + kSheetUnit + " has no column " + std::string(kLunColumn) + ".");
        const int lunColumn = table.Use(kLunColumn);
        const auto columns = UseFields(table, kUnitFields);
        return ReadRows(table, [&](const SheetRow& row) {
            const std::optional<double> v = Number(row, lunColumn);
            // A row without a usable number goes to unit 0. A number outside the units makes the
            // row pass without a message.
            const int64_t lun = v ? ToInteger(*v) : 0;
            if (lun >= 0 && lun < static_cast<int64_t>(kUfsLogicalUnits))
                StoreRow(row, reinterpret_cast<uint8_t*>(&block_.Units[lun]), kUnitFields, columns);
            return true;
        });
    }

    bool ReadPartitionSheet() {
        SheetTable table;
        if (!OpenTable(kSheetPartition, kPartitionColumns,  table)) return false;
        int column[std::size(kPartitionColumns)];
        for (size_t i = 0; i < std::size(kPartitionColumns); ++i) column[i] = table.Use(kPartitionColumns[i]);
        return ReadRows(table, [&](const SheetRow& row) {
            // v[0] to v[4] are Partition, DataOffset, LUN, Start and Size. FileName is text and is
            // read separately below.
            std::optional<double> v[5];
            for (size_t i = 0; i < 5; ++i) v[i] = Number(row, column[i]);
            // The Partition column picks the slot and not the place of the row, so rows may come
            // in any order. Without a number slot 0 is taken.
            const int64_t slot = v[0] ? ToInteger(*v[0]) : 0;
            if (slot < 0 || slot >= static_cast<int64_t>(kUfsMaxPartitions)) return true;
            if (v[2]) {
                const int64_t lun = ToInteger(*v[2]);
                // A LUN out of range drops the whole row before anything of it is stored; a
                // missing LUN does not.
                if (lun < 0 || lun >= static_cast<int64_t>(kUfsLogicalUnits)) return true;
            }
            UfsPartitionEntry& e = block_.Entries[slot];
            if (v[1]) e.DataOffset = ToInt32(*v[1]);
            if (v[2]) e.LUN = ToInt32(*v[2]);
            if (v[3]) e.Start = ToInt32(*v[3]);
            if (v[4]) e.Size = ToInt32(*v[4]);
            if (const CellValue* cell = Value(row, column[5])) {
                // A name that is too long or no plain file name empties the slot instead of being
                // cut to fit; the numbers of the row stay.
                const std::string name = AsText(*cell);
                if (name.size() < UfsPartitionFileNames::kSlotSize && IsPlainFileName(name))
                    names_.SetName(static_cast<size_t>(slot), name);
                else
                    names_.SetName(static_cast<size_t>(slot), {});
            }
            return true;
        });
    }

    const std::string& path_;
    UfsHeader& block_;
    UfsPartitionFileNames& names_;
    ZipHandle zip_;
    std::vector<SheetRef> sheets_;
    std::vector<Relationship> rels_;
    std::vector<QString> shared_;
    std::string part_;  // the sheet being read
};

}  // namespace

BOOL SaveUfsWorkbook(const std::string& path, const UfsHeader& block, const UfsPartitionFileNames& names) {
    // Comes first because WriteSheets runs over the entries up to this count.
    if (block.Partitions > kUfsMaxPartitions) {
        ErrorBox(path, "The UFS header holds more than 4069 partitions.");
        return FALSE;
    }
    // The temporary file lies beside the target, since rename cannot cross file systems. mkostemp
    // replaces the six X with a unique ending.
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        // mkostemp creates the file for its owner alone, and the rename keeps the mode, so others
        // get read access here.
        fchmod(fd, 0644);
        ok = close(fd) == 0;
        lxw_workbook* wb = ok ? workbook_new(temp.c_str()) : nullptr;
        ok = wb != nullptr;
        if (ok) {
            ok = WriteSheets(wb, block, names);
            // The library writes the file in this call, so its result counts too. It must stand
            // before `&& ok`, or a failed WriteSheets would skip it and leak the workbook.
            ok = workbook_close(wb) == LXW_NO_ERROR && ok;  // frees the workbook in any case
        }
        // Only a synced file is renamed, so the target name leads either to the old workbook or to
        // the complete new one.
        ok = ok && SyncFile(temp) && rename(temp.c_str(), path.c_str()) == 0;
        if (ok)
            SyncFolderOf(path);
        else
            unlink(temp.c_str());
    }
    if (!ok) ErrorBox(path, "The workbook cannot be written.");
    return ok ? TRUE : FALSE;
}

BOOL LoadUfsWorkbook(const std::string& path, UfsHeader& block, UfsPartitionFileNames& names) {
    return WorkbookLoader(path, block, names).Run();
}

}  // namespace tvbuf
