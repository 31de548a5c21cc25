#pragma once

#include <string>

namespace SystemHelper::MachineUUID {

// The machine's hardware UUID (WMI Win32_ComputerSystemProduct.UUID), or an
// empty text when WMI cannot tell. The query runs on a thread of its own that
// the caller joins; the join is an interruption point, so an interrupted
// caller gets boost::thread_interrupted and the query finishes on its own.
// Throws when the thread cannot be started.
std::wstring Get();

}  // namespace SystemHelper::MachineUUID
