// What the rules engine reads of the service's settings, handed in by the host. An empty
// path takes its default: the product folder for the data folder, and the data folder
// followed by "SystemRules.dat" and "UserRules.dat" for the rules files.
#pragma once

#include <string>

struct CRuleSettings {
  std::string appDataDir;        // AppDataDir: the service's data folder
  std::string defaultRulesPath;  // DefaultRulesPath: the system rules file
  std::string customRulesPath;   // CustomRulesPath: the user rules file
  std::string backupRoot;        // BackupRoot: a folder whose files are always backed up
  int scanEverything = 0;        // ScanEverything: every fixed, non-USB drive is of interest
  // The password database in the /etc/passwd format; empty: $QB_ROOT/etc/passwd when it
  // exists, else the system's database.
  std::string passwdFile;
  // Where the mounted volumes and the block devices are described.
  std::string mountInfoPath = "/proc/self/mountinfo";
  std::string sysfsRoot = "/sys";
};
