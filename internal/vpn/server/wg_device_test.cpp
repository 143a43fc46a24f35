#include "vpn/server/wg_device.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/path.h"
#include "support/tempdir.h"
#include "vpn/server/server_peers.h"
#include "vpn/server/wg_socket_fake_test.h"

namespace vpn {
namespace {

constexpr const char* kPrivate = "YNqHbfBQKaGvzefSSFfPcVhLZMyGLABgKGWzQo4shm0=";
constexpr const char* kPeer = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

std::string deviceAnswer(int port) {
  WgDeviceState d;
  d.listenPort = port;
  d.fwmark = 51820;
  WgPeerState peer;
  peer.publicKey = kPeer;
  peer.presharedKey = "(none)";
  peer.endpoint = "(none)";
  peer.allowedIPs = {"10.8.0.2/32"};
  d.peers.push_back(peer);
  return testing::uapiAnswer(kPrivate, d);
}

// Answers only once `count` requests have come in, across all the sockets
// sharing it, or never: a reader that waits on one interface before asking
// the next gets nothing.
class AllAskedFirst {
 public:
  explicit AllAskedFirst(int count) : left_(count) {}
  bool arrive() {
    std::unique_lock lock(mu_);
    if (--left_ == 0) ready_.notify_all();
    return ready_.wait_for(lock, std::chrono::seconds(10), [this] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  int left_;
};

TEST(UAPIRead, ManySocketsAreAskedTogetherAndAnsweredInOrder) {
  testsupport::TempDir dir;
  constexpr int kSockets = 70;  // more than are asked at once
  constexpr int kTogether = 10;
  AllAskedFirst together(kTogether);
  std::vector<std::unique_ptr<testing::FakeWgSocket>> fakes;
  std::vector<std::string> paths;
  for (int i = 0; i < kSockets; ++i) {
    const std::string path = common::joinPath({dir.path().string(), "wg" + std::to_string(i) + ".sock"});
    paths.push_back(path);
    if (i == 12) continue;  // no socket at all
    fakes.push_back(std::make_unique<testing::FakeWgSocket>(
        path, [i, &together](const std::string&) -> std::optional<std::string> {
          if (i < kTogether && !together.arrive()) return std::nullopt;
          if (i == 15) return "listen_port=oops\nerrno=0\n\n";
          if (i == 17) return std::nullopt;  // closes unanswered
          return deviceAnswer(40000 + i);
        }));
  }

  const auto devices = readUAPIDevices(common::Context::background(), paths);
  ASSERT_EQ(devices.size(), paths.size());
  for (int i = 0; i < kSockets; ++i) {
    if (i == 12 || i == 15 || i == 17) {
      EXPECT_FALSE(devices[i]) << i;
      continue;
    }
    ASSERT_TRUE(devices[i]) << i;
    EXPECT_EQ(devices[i]->listenPort, 40000 + i);
    EXPECT_EQ(devices[i]->peers.size(), 1u);
  }
}

// A socket that is slow to answer holds back only itself: the ones after
// it are asked as the others finish, not once all of a batch have, nor
// after its deadline when all the others end in the same round (as they do
// when the reader runs late on a busy machine).
TEST(UAPIRead, ASlowSocketDoesNotHoldBackTheOnesAfterIt) {
  testsupport::TempDir dir;
  constexpr int kSockets = 70;  // more than are asked at once
  // The first socket answers once the last is asked. The limits below end
  // only a reader that waits for it first; so a busy machine's delay in
  // getting to the last cannot pass the first's deadline.
  constexpr auto kGiveUp = std::chrono::seconds(60);
  constexpr auto kReaderBound = 2 * kGiveUp;
  std::mutex mu;
  std::condition_variable lastAsked;
  bool asked = false;
  std::vector<std::unique_ptr<testing::FakeWgSocket>> fakes;
  std::vector<std::string> paths;
  for (int i = 0; i < kSockets; ++i) {
    paths.push_back(common::joinPath({dir.path().string(), "wg" + std::to_string(i) + ".sock"}));
    fakes.push_back(std::make_unique<testing::FakeWgSocket>(
        paths.back(), [&, i](const std::string&) -> std::optional<std::string> {
          std::unique_lock lock(mu);
          if (i == kSockets - 1) {
            asked = true;
            lastAsked.notify_all();
          } else if (i == 0 && !lastAsked.wait_for(lock, kGiveUp, [&] { return asked; })) {
            return std::nullopt;
          }
          return deviceAnswer(40000 + i);
        }));
  }
  const auto devices =
      readUAPIDevices(common::Context::background(), paths, UapiPeers::kRead, nullptr, kReaderBound);
  for (int i = 0; i < kSockets; ++i) {
    ASSERT_TRUE(devices[i]) << i;
    EXPECT_EQ(devices[i]->listenPort, 40000 + i);
  }
}

// Sockets that never answer are given up at their deadline, and each one
// given up makes room for the next: a full window of them does not end
// the read of the ones after it.
TEST(UAPIRead, SocketsThatNeverAnswerMakeRoomAtTheirDeadline) {
  testsupport::TempDir dir;
  constexpr int kSilent = 64;  // a whole window
  std::mutex mu;
  std::condition_variable done;
  bool readersDone = false;
  std::vector<std::unique_ptr<testing::FakeWgSocket>> fakes;
  std::vector<std::string> paths;
  for (int i = 0; i <= kSilent; ++i) {
    paths.push_back(common::joinPath({dir.path().string(), "wg" + std::to_string(i) + ".sock"}));
    fakes.push_back(std::make_unique<testing::FakeWgSocket>(
        paths.back(), [&, i](const std::string&) -> std::optional<std::string> {
          if (i == kSilent) return deviceAnswer(41000);
          std::unique_lock lock(mu);
          done.wait_for(lock, std::chrono::seconds(10), [&] { return readersDone; });
          return std::nullopt;
        }));
  }
  const auto devices = readUAPIDevices(common::Context::background(), paths);
  {
    std::lock_guard lock(mu);
    readersDone = true;
  }
  done.notify_all();
  for (int i = 0; i < kSilent; ++i) EXPECT_FALSE(devices[i]) << i;
  ASSERT_TRUE(devices[kSilent]);
  EXPECT_EQ(devices[kSilent]->listenPort, 41000);
}

// The probe's read keeps the interface's own key, port and mark, and every
// line must still be "key=value" up to "errno=0".
TEST(UAPIRead, SkippingPeersKeepsTheDeviceAndItsChecks) {
  const std::string good = deviceAnswer(51820);
  const auto full = parseUAPIGet(good);
  const auto probe = parseUAPIGet(good, UapiPeers::kSkip);
  ASSERT_TRUE(full);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->publicKey, full->publicKey);
  EXPECT_FALSE(probe->publicKey.empty());
  EXPECT_EQ(probe->listenPort, 51820);
  EXPECT_EQ(probe->fwmark, 51820u);
  EXPECT_TRUE(probe->peers.empty());
  EXPECT_EQ(full->peers.size(), 1u);

  const struct {
    const char* what;
    std::string answer;
  } refused[] = {
      {"no errno", good.substr(0, good.find("errno="))},
      {"an error", good.substr(0, good.find("errno=")) + "errno=2\n\n"},
      {"a bad port", "listen_port=70000\n" + good},
      {"a bad private key", "private_key=zz\n" + good.substr(good.find('\n') + 1)},
      {"a peer line that is no key=value", good.substr(0, good.find("errno=")) + "garbage\nerrno=0\n\n"},
      {"lines after errno", good + "listen_port=1\n"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(parseUAPIGet(c.answer, UapiPeers::kSkip)) << c.what;
    EXPECT_FALSE(parseUAPIGet(c.answer)) << c.what;
  }
}

// One answer read both ways gives what each read gives on its own: a
// device whose peers do not read still has its probe, a refused one neither.
TEST(UAPIRead, AProbeReadGivesTheProbeAndTheWholeDeviceOfEachAnswer) {
  const std::string good = deviceAnswer(51820);
  const std::string peersEnd = good.substr(0, good.find("errno="));
  const std::string answers[] = {
      good,
      peersEnd + "preshared_key=zz\nerrno=0\n\n",           // a peer's key that is no key
      peersEnd + "rx_bytes=-1\nerrno=0\n\n",                // a peer's counter that is no number
      "listen_port=70000\n" + good,                         // the device's own port refused
      good.substr(0, good.find("errno=")) + "errno=5\n\n",  // the device's error
      "private_key=" + std::string(64, '0') + "\nlisten_port=1\nerrno=0\n\n",  // no peers
  };
  testsupport::TempDir dir;
  std::vector<std::unique_ptr<testing::FakeWgSocket>> fakes;
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(answers); ++i) {
    paths.push_back(common::joinPath({dir.path().string(), "wg" + std::to_string(i) + ".sock"}));
    fakes.push_back(std::make_unique<testing::FakeWgSocket>(
        paths.back(),
        [answer = answers[i]](const std::string&) -> std::optional<std::string> { return answer; }));
  }
  const auto reads = readUAPIProbes(common::Context::background(), paths);
  ASSERT_EQ(reads.size(), std::size(answers));
  const auto same = [](const std::optional<WgDeviceState>& a, const std::optional<WgDeviceState>& b) {
    return a.has_value() == b.has_value() &&
           (!a || (a->publicKey == b->publicKey && a->listenPort == b->listenPort && a->fwmark == b->fwmark &&
                   a->peers == b->peers));
  };
  for (size_t i = 0; i < std::size(answers); ++i) {
    const auto probe = parseUAPIGet(answers[i], UapiPeers::kSkip);
    const auto whole = parseUAPIGet(answers[i]);
    EXPECT_TRUE(same(reads[i].probe, probe)) << i;
    EXPECT_TRUE(same(reads[i].whole, probe ? whole : std::nullopt)) << i;
  }
  EXPECT_TRUE(reads[1].probe && !reads[1].whole);
  EXPECT_TRUE(reads[2].probe && !reads[2].whole);
  EXPECT_TRUE(!reads[3].probe && !reads[4].probe);
  EXPECT_TRUE(reads[0].whole && reads[5].whole);
}

// Deriving the interface's key through a memo changes no answer, for a key
// the memo already holds or not, an answer that is refused included.
TEST(UAPIRead, AKeyDerivedThroughAMemoGivesTheSameDevice) {
  const std::string good = deviceAnswer(51820);
  const std::string answers[] = {
      good,
      "listen_port=70000\n" + good,
      "private_key=" + std::string(64, '0') + "\nlisten_port=1\nerrno=0\n\n",
      "\n\nlisten_port=2\n\nerrno=0",  // blank lines anywhere, none at the end
      "",
  };
  PublicKeyMemo memo;
  for (int round = 0; round < 2; ++round) {
    for (const auto& a : answers) {
      for (auto peers : {UapiPeers::kRead, UapiPeers::kSkip}) {
        const auto plain = parseUAPIGet(a, peers);
        const auto memoised = parseUAPIGet(a, peers, &memo);
        ASSERT_EQ(plain.has_value(), memoised.has_value()) << a;
        if (!plain) continue;
        EXPECT_EQ(memoised->publicKey, plain->publicKey) << a;
        EXPECT_EQ(memoised->listenPort, plain->listenPort) << a;
        EXPECT_EQ(memoised->fwmark, plain->fwmark) << a;
        EXPECT_EQ(memoised->peers, plain->peers) << a;
      }
    }
  }
  EXPECT_TRUE(parseUAPIGet(answers[3]));
  EXPECT_FALSE(parseUAPIGet(answers[4]));
}

}  // namespace
}  // namespace vpn
