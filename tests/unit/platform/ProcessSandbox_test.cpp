/*
 * Checks how a process is sorted into no sandbox, Flatpak, Snap or unknown, and that evidence
 * which is contradictory or gone gives unknown rather than none. The first two tests feed plain
 * text and labels to the parsing and judging functions, so they need no sandbox on the machine.
 * The last two fork real children that connect over abstract Unix sockets, then ask about each
 * child both through the accepted socket and by its pid, expecting the same answer. They depend on
 * order: the child connects before the test accepts, and stays running or unreaped until the test
 * has looked.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/System.hpp"

namespace browser_bridge::platform {
namespace {

using Kind = ProcessSandbox::Kind;

constexpr const char* chromiumInfo = "[Application]\nname=org.chromium.Chromium\n";

TEST(ProcessSandbox, TheLabelAndTheFlatpakInfoDecideTogether) {
  struct Case {
    const char* name;
    std::optional<std::string> flatpakInfo;
    std::optional<std::string> label;
    ProcessSandbox expected;
  };
  // The two inputs are weighed together: a snap label alone gives the snap's name, but a snap
  // label with any Flatpak info, even an empty string, gives unknown. An absent info (nullopt) and
  // an empty one are therefore different inputs.
  const Case cases[] = {
      {"nothing at all", std::nullopt, std::nullopt, {Kind::none, {}}},
      {"a label of no snap", std::nullopt, "unconfined", {Kind::none, {}}},
      {"a Flatpak", chromiumInfo, std::nullopt, {Kind::flatpak, "org.chromium.Chromium"}},
      {"a Flatpak under a profile of its own",
       chromiumInfo,
       "flatpak",
       {Kind::flatpak, "org.chromium.Chromium"}},
      {"a Flatpak whose info names no app", "[Application]\n", std::nullopt, {Kind::unknown, {}}},
      {"a Snap", std::nullopt, "snap.chromium.chromium", {Kind::snap, "chromium"}},
      {"a Snap with a root of its own",
       chromiumInfo,
       "snap.chromium.chromium",
       {Kind::unknown, {}}},
      {"a Snap even with an empty info", "", "snap.chromium.chromium", {Kind::unknown, {}}},
      {"a snap label without a valid name", std::nullopt, "snap..x", {Kind::unknown, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judgeSandbox(c.flatpakInfo, c.label), c.expected);
  }
}

// What names a Flatpak's record on the host: both texts come from outside (the instance id from
// the peer's own root), and the id becomes a folder's name.
TEST(ProcessSandbox, TheInstanceAndItsFirstProcessAreReadStrictly) {
  struct IdCase {
    const char* text;
    std::optional<std::string> expected;
  };
  // Only digits under the [Instance] section count, with either line ending. The longest id here
  // has 21 digits, one more than the largest unsigned 64-bit number, and is refused.
  const IdCase ids[] = {
      {"[Application]\nname=a.b.C\n\n[Instance]\ninstance-id=3928471\nbranch=stable\n", "3928471"},
      {"[Instance]\r\ninstance-id=12\r\n", "12"},
      {"[Application]\ninstance-id=12\n", std::nullopt},  // not in its section
      {"[Instance]\ninstance-id=../../x\n", std::nullopt},
      {"[Instance]\ninstance-id=12/..\n", std::nullopt},
      {"[Instance]\ninstance-id=\n", std::nullopt},
      {"[Instance]\ninstance-id=123456789012345678901\n", std::nullopt},
      {"[Application]\nname=a.b.C\n", std::nullopt},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(flatpakInstanceID(c.text), c.expected);
  }
  struct PidCase {
    const char* text;
    std::optional<pid_t> expected;
  };
  // A pid must be a bare positive number that appears once. With two child-pid keys, 4 and then 5,
  // neither wins and the result is empty.
  const PidCase pids[] = {
      {"{\n    \"child-pid\": 4211,\n    \"mnt-namespace\": 4026532290\n}", 4211},
      {"{\"child-pid\":7}", 7},
      {"{\"child-pid\": 0}", std::nullopt},
      {"{\"child-pid\": -4}", std::nullopt},
      {"{\"child-pid\": \"4\"}", std::nullopt},
      {"{\"child-pid\": 4x}", std::nullopt},
      {"{\"child-pid\": 4, \"child-pid\": 5}", std::nullopt},
      {"{\"pid\": 4}", std::nullopt},
  };
  for (const auto& c : pids) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bwrapChildPid(c.text), c.expected);
  }
}

// The test's own process and a process that has ended but was not reaped, over real sockets.
TEST(ProcessSandbox, OnlyAProcessSeenRunningIsNoSandbox) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Both ends of a socketpair belong to this process, so its peer is the test itself. The
  // parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(peerSandbox(pair[0]), (ProcessSandbox{Kind::none, {}}));
  EXPECT_EQ(processSandbox(::getpid()), (ProcessSandbox{Kind::none, {}}));
  ::close(pair[0]);
  ::close(pair[1]);

  // A child that makes the connection and ends; its parent keeps it unreaped.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the first byte of sun_path stays 0, which is what makes the address abstract once
  // the name is copied in after it.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "ps-test-" + std::to_string(::getpid());
  // An abstract address: no file to clean up.
  std::copy(name.begin(), name.end(), address.sun_path + 1);
  // An abstract name is exactly as long as this size says, so trailing zeros must not be counted.
  // For pid 4211 the name "ps-test-4211" has 12 characters, giving the path's offset plus 1 plus
  // 12.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Opened before the fork so that the parent's copy keeps the connection open after the child,
  // which does the connecting, has ended.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(::connect(client, reinterpret_cast<const sockaddr*>(&address), size) == 0 ? 0 : 1);
  }
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child a zombie, so its pid cannot be reused before
  // the checks below. The later waitpid reaps it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  // Status 0 means the child's connect succeeded; without a queued connection the accept below
  // would block.
  ASSERT_EQ(info.si_status, 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(peerSandbox(accepted), (ProcessSandbox{Kind::unknown, {}}));
  EXPECT_EQ(processSandbox(child), (ProcessSandbox{Kind::unknown, {}}));
  ::waitpid(child, nullptr, 0);
  // Reaped: the pinned process is gone for good.
  EXPECT_EQ(peerSandbox(accepted), (ProcessSandbox{Kind::unknown, {}}));
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

// A process outside any sandbox that made a namespace of its own (to choose its root, say) is not
// the user's own: each child here enters its namespaces, then connects and waits, over a real
// socket.
TEST(ProcessSandbox, APeerInNamespacesOfItsOwnIsUnknown) {
  struct Case {
    const char* name;
    int namespaces;  // for unshare
    Kind expected;
  };
  // A mount namespace alone normally needs privileges. Asked for together with a user namespace,
  // it is made inside the new one, where the child holds them.
  const Case cases[] = {
      {"this process's namespaces", 0, Kind::none},
      {"a user namespace of its own", CLONE_NEWUSER, Kind::unknown},
      {"a mount namespace of its own", CLONE_NEWNS, Kind::unknown},
      {"both of its own", CLONE_NEWUSER | CLONE_NEWNS, Kind::unknown},
  };
  // One listener serves each case in turn. A child that cannot enter its namespaces never
  // connects, so it leaves nothing queued for the next case.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "ps-ns-test-" + std::to_string(::getpid());
  std::copy(name.begin(), name.end(), address.sun_path + 1);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int said[2];  // the child's word: 'c' connected, 's' could not enter the namespaces
    int hold[2];  // closed by the test once it has looked
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(hold[1]);
      char word = 'c';
      // The namespaces are entered before connecting, so the peer is already in them when the
      // connection is made.
      if (c.namespaces != 0 && ::unshare(c.namespaces) != 0) {
        word = 's';
      } else {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
          ::_exit(1);
        }
      }
      // Sent only after the connect, so once the parent reads 'c' a connection is waiting to be
      // accepted.
      if (::write(said[1], &word, 1) != 1) ::_exit(1);
      char byte;
      // Blocks until the test closes its write end. The child closed its own copy above, or this
      // read would never reach end of file.
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(said[1]);
    ::close(hold[0]);
    char word = 0;
    // If the child exits early, the closed pipe makes this read return 0 and the test fails
    // instead of hanging.
    ASSERT_EQ(::read(said[0], &word, 1), 1);
    if (word == 's') {
      std::printf("[ SKIPPED  ] %s: no such namespace can be made here\n", c.name);
    } else {
      const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(accepted, 0);
      // The child is still held at its read here, so an unknown result comes from its namespaces
      // and not from its having ended.
      EXPECT_EQ(peerSandbox(accepted).kind, c.expected);
      EXPECT_EQ(processSandbox(child).kind, c.expected);
      ::close(accepted);
    }
    ::close(hold[1]);
    ::close(said[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The raw wait status is 0 only for a normal exit with code 0, so a signal or a failed step in
    // the child shows up here.
    EXPECT_EQ(status, 0);
  }
  ::close(listener);
}

}  // namespace
}  // namespace browser_bridge::platform
