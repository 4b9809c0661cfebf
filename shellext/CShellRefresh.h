// Refreshes the emblems of a path the service reports as changed (its shell notice): on the
// main context the path is looked up among the files the file manager holds, and a file it
// holds has its extension information invalidated, so it asks the info provider again.
// Thread-safe: notices arrive on the pipe client's thread.
#pragma once

#include <string>

class CShellRefresh {
 public:
  // Routes the service interface's shell notices here (when the interface exists).
  static void Attach();
  // Stops the routing; notices already handed to the main context still run.
  static void Detach();
  // Any thread: queues the refresh of path on the main context.
  static void OnNotice(const std::string& path);
  // Main context: invalidates the file the file manager holds at path, if any.
  static void Refresh(const std::string& path);
};
