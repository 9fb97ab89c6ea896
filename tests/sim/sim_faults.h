// Fault switches of the simulated unit: what it does instead of a plain reply,
// per command name or for every command.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tvksim {

enum class FaultKind {
    None,
    Fail,         // result word FAIL
    Busy,         // result word BUSY
    UnkCommand,   // TOKEN&RES:FAIL&COM:UNK_COMMAND
    UnkBusy,      // TOKEN&RES:BUSY&COM:UNK_COMMAND
    FormatError,  // TOKEN&RES:FAIL&COM:FORMAT_ERROR
    Split,        // header and text in two writes, a short pause between
    Silent,       // read the request, never answer
    Close,        // close the connection after reading the request
    Pad,          // text cut or padded to `size` bytes, the length field saying so
    NonDigit,     // length field "00A12"
    Short,        // length field 10 above the text sent, then nothing more
    // List requests only (other commands answer plainly):
    Dribble,      // the list bytes in small writes with short pauses
    Stall,        // the first half of the list bytes, then nothing more
    OverCount,    // a count one record above the records sent, then nothing more
    Late,         // the reply at once, the bytes behind it after `size` ms
    Held,         // the reply at once, the bytes behind it once released
};

struct Fault {
    FaultKind kind = FaultKind::None;
    int size = 0;  // Pad: the text's length; Late: the pause in ms
};

// "ok", "fail", "busy", "unk", "unkbusy", "format", "split", "silent", "close",
// "oversize" (pad:300), "pad:N", "nondigit", "short", "dribble", "stall",
// "overcount", "late:MS"; case does not matter.
std::optional<Fault> ParseFault(const std::string& word);

class FaultTable {
public:
    // "NAME=KIND" with NAME a command name or "all"; returns an error text, or
    // an empty one when the switch was taken.
    std::string Set(const std::string& assignment);
    void Clear() { faults_.clear(); }
    // The command's own switch, else the one for all commands.
    Fault Lookup(const std::string& name) const;

private:
    std::map<std::string, Fault> faults_;  // upper-case names; "ALL" for every command
};

}  // namespace tvksim
