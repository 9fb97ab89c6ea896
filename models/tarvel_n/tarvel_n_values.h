// The Tarvel-N model: its values row and its dispatch interface
// _DTarvelNActiveX, which is the Tarvel-K one with the model's short form in
// the member names and its own DISPIDs from 144 on.
#pragma once

#include <span>

#include "control/core/model_values.h"
#include "platform/dispatch.h"

// DISPIDs of the members that the model numbers differently; every other
// member keeps its Tarvel-K DISPID.
namespace dispid_n {
constexpr DISPID AddDevice = 144;
constexpr DISPID ReleaseBufferFile = 145;
constexpr DISPID DownloadFWZipFileSilentMode = 146;
constexpr DISPID SetUFSHeader = 147;
}  // namespace dispid_n

const ModelValues& TarvelNValues();

// The 148 members in type-library order.
std::span<const platform::MemberInfo> TarvelNMembers();
