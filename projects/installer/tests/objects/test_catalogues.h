#pragma once
// A translator over the small test catalogues built beside the test program
// ("English", "German", "Japanese"), saving its choice into a folder of the
// test's own.

#include <filesystem>

#include "localization/localizer.h"
#include "testing/test_files.h"

namespace InstallerTests {

inline void InitTestLocalizer(Localization::Localizer& localizer, const std::filesystem::path& folder) {
  Localization::InitParams params;
  params.app_name = "Quorra";
  params.read_localization_files_from_resources = false;
  params.localization_files_dir_path = (Testing::ProgramFolder() / "object-catalogues").wstring();
  params.language_serialization_file_path = (folder / "language").wstring();
  localizer.Init(params);
}

}  // namespace InstallerTests
