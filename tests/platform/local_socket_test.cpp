/*
 * Exercises a local socket that keeps message boundaries, from listening on a path to the close
 * that removes it. Listen prepares the folder and the socket file with the modes asked for, a
 * client connects, and Accept hands the connection to a second object that receives. The tests
 * look at the file system beside the calls, because a listener owns its path: it replaces a dead
 * socket, refuses a live one or another kind of file, and on close removes only its own. Calls
 * return 0 or an errno value, while Receive returns a length.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/LocalSocket.h"
#include "support/TempDir.h"

using namespace qb::platform;

namespace {

// Uses lstat so that a link is reported as itself. The 0 for a path that cannot be read lets the
// tests check that a file is gone.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(LocalSocket, ListensWithExactModesAndReportsThePeer) {
  qb::test::TempDir dir;
  const std::string folder = dir.File("run");
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  // The mode given to mkdir is cut by the umask; chmod makes the folder really 0777, so that
  // Listen has something to tighten.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  const std::string path = folder + "/pipe";
  // A stale socket file from an earlier run is replaced.
  {
    LocalSocket old;
    ASSERT_EQ(old.Listen(path, 0600, 0755, 4), 0);
    // Closing a listener removes its path, so a second hard link keeps the socket file. Renamed
    // back after the scope ends, it is a socket nobody listens on, as a process that was killed
    // leaves behind.
    ASSERT_EQ(link(path.c_str(), (path + ".keep").c_str()), 0);
  }
  ASSERT_EQ(rename((path + ".keep").c_str(), path.c_str()), 0);

  LocalSocket server;
  ASSERT_EQ(server.Listen(path, 0666, 0755, 4), 0);
  EXPECT_EQ(ModeOf(folder) & 07777, 0755u);
  EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
  EXPECT_EQ(ModeOf(path) & 07777, 0666u);
  // No file under the temporary name remains beside the finished socket.
  EXPECT_EQ(ModeOf(path + ".~tmp"), 0u);

  LocalSocket accepted;
  // With no client waiting, Accept returns at once instead of blocking.
  EXPECT_EQ(server.Accept(accepted), EAGAIN);
  EXPECT_FALSE(server.TryAcquire());
  LocalSocket client;
  ASSERT_EQ(client.Connect(path, 1000), 0);
  EXPECT_EQ(server.WaitReadable(2000), 1);
  ASSERT_EQ(server.Accept(accepted), 0);
  PeerCredentials peer;
  ASSERT_TRUE(accepted.GetPeerCredentials(peer));
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_EQ(peer.uid, getuid());

  // Messages stay whole; one longer than the buffer reports its full length.
  ASSERT_EQ(client.Send("hello", 5), 0);
  ASSERT_EQ(client.Send(std::string(100, 'x').data(), 100), 0);
  char buf[64];
  EXPECT_EQ(accepted.Receive(buf, sizeof buf), 5);
  // The buffer holds 64 bytes and the message 100: a result above the buffer's size tells the
  // caller that the message was cut. The wait after it finds nothing to read, so the remaining 36
  // bytes do not appear as another message.
  EXPECT_EQ(accepted.Receive(buf, sizeof buf), 100);
  EXPECT_EQ(accepted.WaitReadable(10), 0);
  client.Close();
  EXPECT_TRUE(accepted.TryAcquire());
  EXPECT_EQ(accepted.Receive(buf, sizeof buf), 0);

  server.Close();
  EXPECT_EQ(ModeOf(path), 0u);
  EXPECT_EQ(client.Connect(path, 1000), ENOENT);
}

// True when a client reaches server at path (the server takes the connection).
bool Reaches(LocalSocket& server, const std::string& path) {
  LocalSocket client, accepted;
  return client.Connect(path, 1000) == 0 && server.WaitReadable(2000) == 1 && server.Accept(accepted) == 0;
}

TEST(LocalSocket, APathThatAnswersIsNeverTakenAndOnlyItsOwnerRemovesIt) {
  qb::test::TempDir dir;
  const std::string path = dir.File("run/pipe");
  LocalSocket first;
  ASSERT_EQ(first.Listen(path, 0666, 0755, 4), 0);
  LocalSocket second;
  // The first listener still answers on the path, so the second must fail without becoming open or
  // disturbing it.
  EXPECT_EQ(second.Listen(path, 0666, 0755, 4), EADDRINUSE);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_TRUE(Reaches(first, path));

  // Once the first's file is gone, a new listener may have the path; the first's close
  // then leaves it alone.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(second.Listen(path, 0666, 0755, 4), 0);
  // The path now holds the second listener's file. Removing by name alone would delete it and
  // leave the second unreachable.
  first.Close();
  EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
  EXPECT_TRUE(Reaches(second, path));
  second.Close();
  EXPECT_EQ(ModeOf(path), 0u);
}

TEST(LocalSocket, RefusesWhatItCannotMakeSafe) {
  qb::test::TempDir dir;
  const std::string file = dir.File("not-a-socket");
  ASSERT_TRUE(qb::test::WriteTextFile(file, "data"));
  LocalSocket server;
  EXPECT_EQ(server.Listen(file, 0666, 0755, 4), EEXIST);
  EXPECT_EQ(qb::test::ReadTextFile(file), "data");
  EXPECT_FALSE(server.IsOpen());

  ASSERT_EQ(symlink(dir.Path().c_str(), dir.File("link").c_str()), 0);
  // The folder is reached through a link, which Listen refuses even though its target is a usable
  // folder.
  EXPECT_NE(server.Listen(dir.File("link") + "/pipe", 0666, 0755, 4), 0);
  // A name of 120 characters alone exceeds the 108 bytes that a Unix socket address has for its
  // path.
  EXPECT_EQ(server.Listen(dir.File(std::string(120, 'n')), 0666, 0755, 4), ENAMETOOLONG);
  EXPECT_FALSE(server.IsOpen());
}

TEST(LocalSocket, SendToAPeerThatStopsReadingTimesOut) {
  qb::test::TempDir dir;
  LocalSocket server, accepted, client;
  ASSERT_EQ(server.Listen(dir.File("pipe"), 0600, 0700, 4), 0);
  ASSERT_EQ(client.Connect(dir.File("pipe"), 200), 0);
  ASSERT_EQ(server.WaitReadable(2000), 1);
  ASSERT_EQ(server.Accept(accepted), 0);
  const std::string message(1000, 'm');
  int rc = 0;
  // Nobody receives, so the queue fills and a send times out. The count only keeps the loop finite
  // should that not happen.
  for (int i = 0; i < 100000 && rc == 0; ++i) rc = client.Send(message.data(), message.size());
  EXPECT_EQ(rc, EAGAIN) << "a full peer fails the send once its time is up";
  accepted.Close();
  // The send to a closed peer fails without raising SIGPIPE, even where it is not ignored.
  struct sigaction ignored {}, deflt {};
  // With the default action, a raised SIGPIPE would end the test process; the earlier action is
  // put back afterwards.
  deflt.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &deflt, &ignored);
  EXPECT_NE(client.Send(message.data(), message.size()), 0);
  sigaction(SIGPIPE, &ignored, nullptr);
}

}  // namespace
