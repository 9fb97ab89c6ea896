// Device operations on the connected programmer units: start commands, the ID
// check, the stop request, the result summary and the units' buffer sums.
// Every message goes to the link's notify window.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "control/buffer/base/messages.h"
#include "control/net/net_library.h"
#include "control/net/protocol.h"

namespace tvops {

// A command without arguments, judged leniently: TRUE unless the exchange
// fails, the reply does not parse (UNK_COMMAND logs the not-network-mode
// line) or its word is FAIL or BUSY.
// `why` gets the reason of a FALSE, in words that follow the unit's name.
BOOL SendCommand(CNETLibrary& link, CNETDevice& unit, ProtocolCommand command, std::string* why = nullptr);

// BREAK to one unit; TRUE when it parses with a word other than FAIL or BUSY.
BOOL SendBreak(CNETLibrary& link, CNETDevice& unit);

// ID check of one unit and its wait; a unit that passes is active. A unit
// that refuses the check is left with both masks 0. `why` as for SendCommand.
BOOL RunIdCheck(CNETLibrary& link, CNETDevice* unit, const std::atomic<int32_t>& runFlag,
                std::string* why = nullptr);

// End of an operation: the end message; TRUE when at least one unit kept a
// non-zero gang mask.
BOOL SummarizeResult(CNETLibrary& link, CommandCode code);

// BUFFER_INFO_REQUEST, judged strictly: the checksum goes to the unit's start
// mask, the CRC to its current mask, and the link keeps the report as taken
// at the buffer's change count `bufferChanges`.
BOOL ReadBufferInfo(CNETLibrary& link, CNETDevice& unit, uint64_t bufferChanges);

// One of the six device operations: ID check and start per unit, the wait
// and the summary. A unit that refuses the start command ends it at once with
// its masks cleared, and the units started before it get BREAK. FALSE when no
// unit passed its ID check.
BOOL RunOperation(CNETLibrary& link, const std::atomic<int32_t>& runFlag, ProtocolCommand command,
                  CommandCode code);

// ID check of every unit together.
BOOL IdCheckAll(CNETLibrary& link, const std::atomic<int32_t>& runFlag);

// Checksum and CRC of every unit's buffer; TRUE with the values when all units
// agree, the outputs untouched otherwise.
BOOL UnitsChecksum(CNETLibrary& link, const std::atomic<int32_t>& runFlag, uint16_t* checksum, uint16_t* crc,
                   uint64_t bufferChanges);

// Stop: BREAK to every unit, whatever the others answer.
void BreakAll(CNETLibrary& link);

}  // namespace tvops
