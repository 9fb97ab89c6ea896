// Where a model's text and fuse-map file readers and writers differ.
// Every member at its default is the plain behaviour.
#pragma once

#include <cstdint>

namespace tvbuf {

struct FormatRules {
    // The program a saved JEDEC file names in its second line.
    const char* jedecGenerator = "Tarvel-K";
    // The "C" field of a saved JEDEC file sums the whole buffer instead of
    // the device's checksum range.
    bool jedecSumsWholeBuffer = false;
    // JEDEC files carry test vectors: the reader keeps their "V" fields in the
    // buffer's vector text, the writer gives the pin and vector counts, writes
    // "L" lines of the device's line length and the vectors behind them.
    bool jedecVectors = false;
    // The default fuse state is the first "F0", "F1" or bare "1" behind a
    // "*" (plain: the first field behind a "*" that begins with "F" decides;
    // "F1" alone sets the default).
    bool jedecBareOneDefault = false;
    // Pack index whose JEDEC files carry the user fuses as a "U" field; 0 when
    // none does.
    uint32_t jedecUserFusePack = 0;
    // Pack index whose POF files name the device by the part of its name
    // 3 characters after the first "as"; 0 when none does.
    uint32_t pofShortNamePack = 0;
    // The loaders test whether a file is hex text: the binary loader refuses
    // one that is, the hex loader one that is not, and a line that is no
    // record before the first record ends the hex load. Without the test any
    // file loads as bytes, and the hex loader skips every line that is no
    // record.
    bool hexTextProbe = true;
    // The bytes of a saved ASCII hex line are separated by single blanks,
    // with none behind the last (plain: each byte is followed by a blank).
    bool asciiHexSeparated = false;
    // Line end of a saved BlueCore file.
    const char* blueCoreLineEnd = "\r\n";
};

}  // namespace tvbuf
