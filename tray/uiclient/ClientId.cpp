/*
 * Joins session, display, program stem and process id, so two running copies of one program get
 * different ids.
 */
#include "tray/uiclient/ClientId.h"

#include "common/FileHelpers.h"
#include "platform/Process.h"

std::string ClientId() {
  std::string folder, stem, ext;
  SplitPath(qb::platform::ProgramName(), folder, stem, ext);
  return "Global\\" + qb::platform::LoginSessionName() + "_" + qb::platform::DisplayName() + "_" + stem +
         "_" + std::to_string(qb::platform::CurrentProcessId());
}
