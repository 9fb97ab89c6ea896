// Where a model's text and fuse-map file readers and writers differ.
// Every member at its default is the plain behaviour.
#pragma once

namespace tvbuf {

struct FormatRules {
    // The program a saved JEDEC file names in its second line.
    const char* jedecGenerator = "Tarvel-K";
    // The "C" field of a saved JEDEC file sums the whole buffer instead of
    // the device's checksum range.
    bool jedecSumsWholeBuffer = false;
    // Line end of a saved BlueCore file.
    const char* blueCoreLineEnd = "\r\n";
};

}  // namespace tvbuf
