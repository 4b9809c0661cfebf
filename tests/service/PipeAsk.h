// One request over the service pipe through the qb_pipe_client program, and what it printed:
// each message's type and items. Shared by the tests that talk to the pipe as a user would.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace qb::test {

using PipeItems = std::vector<std::string>;

struct PipeReply {
  int exitCode = -1;
  std::vector<PipeItems> messages;
  std::string errors;
  PipeItems First() const { return messages.empty() ? PipeItems() : messages.front(); }
};

inline PipeReply ParsePipeReply(const ChildProcess& child, int exitCode) {
  PipeReply reply;
  reply.exitCode = exitCode;
  reply.errors = child.Errors();
  std::istringstream lines(child.Output());
  for (std::string line; std::getline(lines, line);) {
    PipeItems items;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) items.push_back(field);
    reply.messages.push_back(items);
  }
  return reply;
}

// Runs program (qb_pipe_client) with the socket and args, through prefix when not empty;
// input is its standard input (for "s:-" items). Waits up to waitMs for it to end.
inline PipeReply AskPipe(const std::string& program, const std::string& socket, const PipeItems& args,
                         const PipeItems& prefix = {}, const std::string& input = "a-secret-line\n",
                         int waitMs = 20000) {
  PipeItems argv = prefix;
  argv.push_back(program);
  argv.insert(argv.end(), {"--socket", socket, "--wait-ms", "5000"});
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child;
  if (!child.Start(argv)) return PipeReply();
  child.Write(input);
  child.CloseInput();
  const int code = child.Wait(waitMs);
  return ParsePipeReply(child, code);
}

}  // namespace qb::test
