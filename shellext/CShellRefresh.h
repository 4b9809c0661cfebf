// Refreshes the emblems of a path the service reports as changed (its shell notice): on the
// main context the path is looked up among the files the file manager holds, and a file it
// holds has its extension information invalidated, so it asks the info provider again.
// It also keeps the paths that got an emblem and those asked while the service did not
// answer: when the service goes (or stops answering) the first are refreshed, so no emblem
// stays that nobody vouches for; when it answers again the second are, so their emblems come
// back. While it keeps any, the status-query thread asks the service now and then whether it
// still answers (HasNotedPaths). Thread-safe: notices and connection changes arrive on the
// pipe client's thread; the path lists are the main context's.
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
  // Main context: path was given an emblem / was answered without the service.
  static void NoteEmblem(const std::string& path);
  static void NoteUnanswered(const std::string& path);
  // Any thread: whether paths are kept (emblems shown, or asked without an answer).
  static bool HasNotedPaths();
  // Any thread: the service was welcomed or answers again (true), or went or stopped
  // answering (false).
  static void OnServiceConnection(bool connected);
};
