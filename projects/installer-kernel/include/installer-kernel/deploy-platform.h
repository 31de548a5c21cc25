#pragma once
// Which deployment of the web services this installer belongs to: the
// resource "UPDATE_SERVER"/"PLATFORM", else the saved file
// "settings\deploy-platform", else "prod".

#include <string>

namespace DeployPlatform {

// Never empty. When the resource is there its text wins and is saved to the
// file again; nothing is cached.
std::string Get();

// The resource's text, or empty.
std::string GetFromResources();

// The "platform" of the saved file, or empty.
std::string Load();

// Writes {"platform":"<name>"}; failures are logged.
void Save(const std::string& name);

}  // namespace DeployPlatform
