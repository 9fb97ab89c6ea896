/*
 * Listing reports false for any path and leaves the output vector untouched.
 */
#include "control/buffer/pit_table.h"

namespace tvbuf {

bool ListPitPartitions(const std::string&, std::vector<PitListItem>&) { return false; }

}  // namespace tvbuf
