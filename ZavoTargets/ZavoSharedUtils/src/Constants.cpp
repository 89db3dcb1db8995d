#include "ZavoSharedUtils/Constants.hpp"

namespace zavo {

std::string Constants::SystemExtension::networkExtensionMachServiceName(std::string_view buildNumber) {
  constexpr std::string_view suffix = ".group";
  std::string_view team = Global::appGroupName;
  if (team.size() >= suffix.size() && team.substr(team.size() - suffix.size()) == suffix)
    team.remove_suffix(suffix.size());
  std::string name(team);
  name += '.';
  name += networkSystemExtensionID;
  name += '.';
  name += buildNumber;
  return name;
}

}  // namespace zavo
