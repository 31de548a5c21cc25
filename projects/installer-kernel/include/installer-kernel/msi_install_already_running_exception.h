#pragma once
// Windows Installer could not begin the transaction because another
// installation is in progress; the executor reports it as such.

#include <stdexcept>

namespace InstallerKernel {

struct MsiInstallAlreadyRunningException : std::runtime_error {
  MsiInstallAlreadyRunningException() : std::runtime_error("another installation in progress") {}
};

}  // namespace InstallerKernel
