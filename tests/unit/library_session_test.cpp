// The session against peers that misbehave on purpose: a scripted Unix
// socket or loopback TCP server, and the device engine behind a transport
// that records every packet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuvaneM.h"
#include "config.h"
#include "devices.h"
#include "frames.h"
#include "kinds.h"
#include "qvd/device/device.h"
#include "qvd/protocol/framing.h"
#include "qvd/protocol/modbus.h"
#include "session.h"
#include "transport.h"

using namespace qvd;
using Bytes = std::vector<uint8_t>;

namespace {

// Answers each request with whatever the script returns for it; an empty
// answer sends nothing. Listens on a Unix socket (USB) or on 127.0.0.1.
class ScriptedPeer {
 public:
  using Script = std::function<std::vector<Bytes>(const Bytes& request, int index)>;
  enum class Listen { kUnix, kLoopbackTcp };

  // The socket is bound and listening before the serving thread starts, so a test can connect as
  // soon as the constructor returns; the kernel holds the connection until Serve accepts it.
  explicit ScriptedPeer(Script script, Listen where = Listen::kUnix) : script_(std::move(script)) {
    if (where == Listen::kUnix) {
      // The process id keeps test processes running side by side apart, and the shared counter
      // does the same for the peers made one after another in this process.
      path_ = "/tmp/qvd-peer-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
      listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, path_.c_str());
      // bind() fails on a path that already exists, such as a socket file left by a run that ended
      // early under the same process id.
      unlink(path_.c_str());
      EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      listener_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      // The port was left at 0, so the kernel picked a free one; it has to be read back for the
      // test to know where to connect.
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    listen(listener_, 1);
    // The pipe must exist before the thread starts, because the first thing Serve does is poll its
    // read end.
    EXPECT_EQ(pipe(stop_), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    // The serving thread may be in accept() or read(): wake it either way.
    EXPECT_EQ(write(stop_[1], "x", 1), 1);
    // Join before closing: the thread polls these descriptors, and a closed number could be handed
    // out again while it still waits on it.
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  int port() const { return port_; }

 private:
  // Waits until fd is readable; false once told to stop.
  bool Wait(int fd) {
    // The stop byte is never read out of the pipe, so once it is written every later Wait returns
    // false too, even if fd has data. A peer that hangs up also wakes the poll; Wait then returns
    // true and the read that follows ends the loop.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
  }

  // Serves a single connection and then returns, so a peer never answers a session that connects a
  // second time.
  void Serve() {
    if (!Wait(listener_)) return;
    const int conn = accept(listener_, nullptr, nullptr);
    if (conn < 0) return;
    // Requests sent back to back may arrive in one read: the script gets each.
    proto::AduAssembler in;
    // The index counts whole requests over the life of the connection, not reads. Scripts rely on
    // this to treat the first request differently from later ones.
    for (int i = 0; Wait(conn);) {
      size_t room = 0;
      uint8_t* tail = in.Tail(&room);
      ssize_t n = read(conn, tail, room);
      if (n <= 0) break;
      in.Grow(static_cast<size_t>(n));
      size_t adu = 0;
      // Anything but a complete request ends this loop and goes back to waiting for more bytes;
      // what has been gathered so far stays in the assembler.
      while (in.Next(&adu) == proto::Framing::kComplete) {
        // Copied out before Drop, so the script's request does not depend on what the assembler
        // does with its buffer.
        const Bytes request(in.data(), in.data() + adu);
        in.Drop(adu);
        for (const Bytes& part : script_(request, i++))
          if (!part.empty() && write(conn, part.data(), part.size()) < 0) break;
      }
    }
    close(conn);
  }

  static inline std::atomic<int> counter_{0};
  Script script_;
  std::string path_;
  int port_ = 0;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// A correct reply to a read request of 2 registers: a float32, 2.5 unless told.
Bytes ReadReply(const Bytes& req, float value = 2.5f) {
  // The reply has 13 bytes: a 7-byte header, the function, the byte count and 4 data bytes. The
  // length field is 7 because it counts from the unit id on: unit, function, count and data. The
  // transaction id and unit are echoed from the request, and the float goes out high byte first,
  // so 2.5 (0x40200000) travels as 40 20 00 00.
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return {req[0],
          req[1],
          0,
          0,
          0,
          7,
          req[6],
          3,
          4,
          static_cast<uint8_t>(bits >> 24),
          static_cast<uint8_t>(bits >> 16),
          static_cast<uint8_t>(bits >> 8),
          static_cast<uint8_t>(bits)};
}

Session UsbSession(const std::string& path) {
  int error = 0;
  HandleInfo info;
  info.connection_type = QVD_ctUSB;
  // The packet limit is given twice, here for the handle and below for the transport; the two have
  // to agree.
  info.max_bytes = kUsbMaxPacket;
  return Session(ConnectUsb(path, kUsbMaxPacket, &error), info, nullptr);
}

Session EthernetSession(int port) {
  const ConnectionKind& kind = KindOf(QVD_ctETHERNET);
  int error = 0;
  HandleInfo info;
  info.connection_type = kind.type;
  info.max_bytes = static_cast<int>(kind.max_packet);
  return Session(ConnectTcp("127.0.0.1", port, 1000, kind.max_packet, &error), info, nullptr);
}

int ReadAin0(Session& s, double* value) {
  // The fields are address, type, write flag, number of values and where the values live. A failed
  // read must leave the caller's variable alone, which is why tests preset it to -1 and check it
  // afterwards.
  ValueFrame f{0, QVD_FLOAT32, false, 1, value};
  return TransferValues(s, &f, 1, nullptr);
}

// The configuration is one object for the whole process, so a value left changed would reach the
// tests that run later. The short timeout keeps tests that wait for silence quick; a test that
// changes other settings than these two must put them back itself.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { Config::Get().Write("QVD_USB_SEND_RECEIVE_TIMEOUT_MS", 100); }
  void TearDown() override {
    Config::Get().Write("QVD_USB_SEND_RECEIVE_TIMEOUT_MS", 2600);
    Config::Get().Write("QVD_RETRY_ON_TRANSACTION_ID_MISMATCH", 1);
  }
};

// The names QVD_OpenS takes for a connection type, as QuvaneM.h defines them.
TEST(ConnectionKinds, EveryRequestedTypeIsNamed) {
  const struct {
    const char* name;
    int type;
  } cases[] = {
      {"QVD_ctANY", QVD_ctANY},
      {"QVD_ctUSB", QVD_ctUSB},
      {"QVD_ctTCP", QVD_ctTCP},
      {"QVD_ctETHERNET", QVD_ctETHERNET},
      {"QVD_ctWIFI", QVD_ctWIFI},
      {"QVD_ctNETWORK_ANY", QVD_ctNETWORK_ANY},
      {"QVD_ctETHERNET_ANY", QVD_ctETHERNET_ANY},
      {"QVD_ctWIFI_ANY", QVD_ctWIFI_ANY},
      {"wifi_any", QVD_ctWIFI_ANY},
  };
  for (const auto& c : cases) {
    // Preset to a value that matches no case, so a parser that reports success without storing a
    // type is caught.
    int type = -1;
    EXPECT_TRUE(ParseConnectionType(c.name, &type)) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_FALSE(KindsFor(c.type).empty()) << c.name;
  }
  int type = -1;
  EXPECT_FALSE(ParseConnectionType("QVD_ctNETWORK_UDP", &type));
  // The in-process kind cannot be asked for by name; it is reached through the device type
  // QVD_dtDEMO, as the next test shows.
  EXPECT_FALSE(ParseConnectionType("in-process", &type));
}

// The in-process device is a kind of its own that speaks as USB, and only
// it reaches QVD_dtDEMO.
TEST(ConnectionKinds, InProcessIsTheDemoDevicesOwnKind) {
  const ConnectionKind* own = OwnKindOf(QVD_dtDEMO);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->type, QVD_ctUSB);
  EXPECT_EQ(own->max_packet, KindOf(QVD_ctUSB).max_packet);
  // Type and packet size are the same for both kinds, so only the address of the entry tells them
  // apart. Code that has to distinguish them must compare pointers, not types.
  EXPECT_NE(&KindOf(QVD_ctUSB), own);
  EXPECT_EQ(KindsFor(QVD_dtDEMO, QVD_ctANY), std::vector<const ConnectionKind*>{own});
  EXPECT_EQ(KindsFor(QVD_dtDEMO, QVD_ctUSB), std::vector<const ConnectionKind*>{own});
  EXPECT_TRUE(KindsFor(QVD_dtDEMO, QVD_ctTCP).empty());
  // The reverse direction: a search for a real device type, even by USB, must not turn up the
  // in-process kind.
  for (int t : {QVD_ctANY, QVD_ctUSB})
    for (const ConnectionKind* k : KindsFor(QVD_dtN6, t)) EXPECT_NE(k, own);
  EXPECT_EQ(OwnKindOf(QVD_dtN6), nullptr);
  EXPECT_EQ(OwnKindOf(QVD_dtANY), nullptr);
  proto::DeviceRecord r;
  r.device_type = QVD_dtDEMO;
  r.serial = 470000001;
  const HandleInfo h = InfoFor(*own, r);
  EXPECT_EQ(h.connection_type, QVD_ctUSB);
  EXPECT_EQ(h.port, kUsbModbusPort);
  EXPECT_EQ(h.max_bytes, static_cast<int>(kUsbMaxPacket));
}

TEST_F(SessionTest, ForeignRepliesAreErrorsNeverValues) {
  struct Case {
    const char* what;
    std::function<Bytes(Bytes)> reply;
    int code;
    // Only the transaction id case turns this off. With it on, a reply with a foreign id is
    // dropped and the wait goes on, so that case would end in a timeout code instead of the
    // mismatch.
    int retry = 1;  // QVD_RETRY_ON_TRANSACTION_ID_MISMATCH
  } cases[] = {
      {"transaction id, not retrying",
       [](Bytes r) {
         // Flipping a bit makes the id differ from the request's whatever that id was, which a
         // fixed value could not promise.
         r[0] ^= 0x80;
         return r;
       },
       QVDE_TRANSACTION_ID_MISMATCH, 0},
      {"unit id",
       [](Bytes r) {
         r[6] ^= 1;
         return r;
       },
       QVDE_MALFORMED_RESPONSE},
      {"protocol id",
       [](Bytes r) {
         r[3] = 1;
         return r;
       },
       QVDE_PROTOCOL_ID_MISMATCH},
      {"function",
       [](Bytes r) {
         r[7] = 4;
         return r;
       },
       QVDE_FUNCTION_MISMATCH},
      {"byte count",
       [](Bytes r) {
         // The length field still says 7, so the reply frames as 13 bytes, but a count of 2
         // contradicts the 4 data bytes that follow.
         r[8] = 2;
         return r;
       },
       QVDE_MALFORMED_RESPONSE},
      {"short payload",
       [](Bytes r) {
         // Unlike the case before, this reply agrees with itself: length 5 covers unit, function,
         // count and 2 data bytes, 11 bytes in all. It is only shorter than the 4 data bytes asked
         // for, hence a different code.
         r[5] = 5;
         r[8] = 2;
         r.resize(11);
         return r;
       },
       QVDE_LENGTH_MISMATCH},
      {"lying length",
       [](Bytes r) {
         // A length of 0 does not even cover the unit id, so it has to be refused at once rather
         // than waited on.
         r[5] = 0;
         return r;
       },
       QVDE_MALFORMED_RESPONSE},
      {"exception", [](Bytes r) { return Bytes{r[0], r[1], 0, 0, 0, 3, r[6], 0x83, 2}; },
       QVDE_MB_ILLEGAL_ADDRESS},
  };
  for (const Case& c : cases) {
    Config::Get().Write("QVD_RETRY_ON_TRANSACTION_ID_MISMATCH", c.retry);
    // Each case gets a new peer and session, so nothing left over from one wrong reply can affect
    // the next case.
    ScriptedPeer peer(
        [&](const Bytes& req, int) { return std::vector<Bytes>{c.reply(ReadReply(req))}; });
    Session s = UsbSession(peer.path());
    double v = -1;
    EXPECT_EQ(ReadAin0(s, &v), c.code) << c.what;
    EXPECT_EQ(v, -1) << c.what;
  }
}

TEST_F(SessionTest, TimeoutsAndLateReplies) {
  // 0: silence; 1: half a reply; 2: the late rest of 1, then a good reply.
  Bytes held;
  // The script runs on the peer's thread and keeps its state in held, which is declared before the
  // peer so that it outlives the join in the peer's destructor.
  ScriptedPeer peer([&](const Bytes& req, int i) -> std::vector<Bytes> {
    Bytes r = ReadReply(req);
    if (i == 0) return {};
    if (i == 1) {
      held.assign(r.begin() + 5, r.end());
      // Cutting after 5 bytes splits the two-byte length field, so the session cannot yet know how
      // long this reply will be.
      return {Bytes(r.begin(), r.begin() + 5)};
    }
    // The 8 held bytes complete the 13-byte reply to request 1, and the reply to request 2 follows
    // directly behind. The session has to find the boundary between them to read 2.5.
    return {held, r};
  });
  Session s = UsbSession(peer.path());
  double v = 0;
  EXPECT_EQ(ReadAin0(s, &v), QVDE_NO_RESPONSE_BYTES_RECEIVED);
  EXPECT_EQ(ReadAin0(s, &v), QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED);
  // The late reply belongs to a timed-out request and is dropped.
  EXPECT_EQ(ReadAin0(s, &v), 0);
  EXPECT_EQ(v, 2.5);
}

TEST_F(SessionTest, WhatArrivedBeforeTheTimeoutNamesIt) {
  // Only the start of the call's own reply makes it a partial response.
  auto other = [](Bytes r) {
    r[1] ^= 0x40;
    return r;
  };
  // Nine bytes hold the whole header, the function and the byte count. The transaction id is
  // therefore known, and the session can tell whose reply was cut short.
  auto part = [](Bytes r) { return Bytes(r.begin(), r.begin() + 9); };
  struct Case {
    const char* what;
    std::function<std::vector<Bytes>(const Bytes&)> answer;
    int code;
  } cases[] = {
      {"nothing", [](const Bytes&) { return std::vector<Bytes>{}; },
       QVDE_NO_RESPONSE_BYTES_RECEIVED},
      {"a whole reply to an earlier request",
       [&](const Bytes& q) { return std::vector<Bytes>{other(ReadReply(q))}; },
       QVDE_NO_RESPONSE_BYTES_RECEIVED},
      {"unasked data",
       [](const Bytes& q) {
         Bytes r = ReadReply(q);
         // This passes only because the session's first request does not itself carry id 0.
         r[0] = r[1] = 0;
         return std::vector<Bytes>{r};
       },
       QVDE_NO_RESPONSE_BYTES_RECEIVED},
      {"part of an earlier reply",
       [&](const Bytes& q) { return std::vector<Bytes>{part(other(ReadReply(q)))}; },
       QVDE_NO_RESPONSE_BYTES_RECEIVED},
      {"part of its own reply",
       [&](const Bytes& q) { return std::vector<Bytes>{part(ReadReply(q))}; },
       QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED},
      {"an earlier reply, then part of its own",
       [&](const Bytes& q) {
         // The complete foreign reply has to be removed first; judging the wait by the first bytes
         // that arrived would give the wrong code here.
         return std::vector<Bytes>{other(ReadReply(q)), part(ReadReply(q))};
       },
       QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED},
  };
  for (const Case& c : cases) {
    // The first request gets the case, the second a good reply.
    ScriptedPeer peer([&](const Bytes& req, int i) {
      return i == 0 ? c.answer(req) : std::vector<Bytes>{ReadReply(req, 7.25f)};
    });
    Session s = UsbSession(peer.path());
    double v = -1;
    EXPECT_EQ(ReadAin0(s, &v), c.code) << c.what;
    EXPECT_EQ(v, -1) << c.what;
    // The second call on the same session shows that leftovers of the first do no harm. Its value
    // is 7.25, so a stale 2.5 taken from the first answer would be noticed.
    EXPECT_EQ(ReadAin0(s, &v), 0) << c.what;
    EXPECT_EQ(v, 7.25) << c.what;
  }
}

TEST_F(SessionTest, TruncatedReplyDoesNotHoldUpTheNextCalls) {
  // The first reply stops after 9 of its 13 bytes and the rest never comes.
  ScriptedPeer peer([](const Bytes& req, int i) {
    Bytes r = ReadReply(req, static_cast<float>(i));
    if (i == 0) r.resize(9);
    return std::vector<Bytes>{r};
  });
  Session s = UsbSession(peer.path());
  double v = -1;
  EXPECT_EQ(ReadAin0(s, &v), QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED);
  // Calls that framed against the stale bytes would each wait this out.
  Config::Get().Write("QVD_USB_SEND_RECEIVE_TIMEOUT_MS", 5000);
  // The truncated reply's header still promises 4 more bytes. If they were taken from the next
  // reply, that one would be cut at the wrong place and so would those after it. Request 0 was the
  // truncated one, so call i is answered with the value i.
  for (int i = 1; i <= 22; ++i) {
    ASSERT_EQ(ReadAin0(s, &v), 0) << "call " << i;
    EXPECT_EQ(v, i);
  }
}

TEST_F(SessionTest, ALateReplyIsNeverTheNextCallsAndZeroWaitsForEver) {
  // The first reply comes 300 ms late; the others at once. Each carries its
  // request's index.
  ScriptedPeer peer([](const Bytes& req, int i) {
    // The sleep blocks the serving thread, so the second request waits in the socket and the
    // replies still leave in order: first the late one with value 0, then the one with value 1.
    // Reading 0 in the second call would mean it took the wrong reply.
    if (i == 0) usleep(300000);
    return std::vector<Bytes>{ReadReply(req, static_cast<float>(i))};
  });
  Session s = UsbSession(peer.path());
  double v = -1;
  Config::Get().Write("QVD_USB_SEND_RECEIVE_TIMEOUT_MS", 50);
  EXPECT_EQ(ReadAin0(s, &v), QVDE_NO_RESPONSE_BYTES_RECEIVED);
  EXPECT_EQ(v, -1);
  // Long enough to outlast what remains of the 300 ms delay, since the second reply cannot come
  // before the late one.
  Config::Get().Write("QVD_USB_SEND_RECEIVE_TIMEOUT_MS", 2000);
  ASSERT_EQ(ReadAin0(s, &v), 0);
  EXPECT_EQ(v, 1);

  ScriptedPeer slow([](const Bytes& req, int) {
    usleep(300000);
    return std::vector<Bytes>{ReadReply(req, 9.5f)};
  });
  Session patient = UsbSession(slow.path());
  // With a limit of 0 the call has to sit through the peer's 300 ms; if 0 meant no waiting at all,
  // it would fail at once.
  Config::Get().Write("QVD_USB_SEND_RECEIVE_TIMEOUT_MS", 0);
  ASSERT_EQ(ReadAin0(patient, &v), 0);
  EXPECT_EQ(v, 9.5);
}

TEST_F(SessionTest, ACommandThatCannotBeSentTimesOut) {
  // A peer that takes the connection and never reads: the socket's buffers
  // fill, and a send must give up.
  const std::string path = "/tmp/qvd-deaf-" + std::to_string(getpid());
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // Connecting succeeds before accept() is called because the connection queues in the listen
  // backlog, so a single thread can play both ends.
  Session s = UsbSession(path);
  const int conn = accept(listener, nullptr, nullptr);
  Config::Get().Write("QVD_USB_SEND_RECEIVE_TIMEOUT_MS", 20);
  uint8_t request[kUsbMaxPacket] = {};
  int rc = 0;
  // The bound keeps the test from running for ever: if sends never began to fail, rc would still
  // be 0 and the check below would report it.
  for (int i = 0; i < 1000000 && rc == 0; ++i) rc = s.WriteRaw(request, sizeof request);
  // Which code comes depends on whether part of the last packet still fitted into the socket's
  // buffer, so both are accepted.
  EXPECT_TRUE(rc == QVDE_NO_COMMAND_BYTES_SENT || rc == QVDE_INCORRECT_NUM_COMMAND_BYTES_SENT)
      << rc;
  close(conn);
  close(listener);
  unlink(path.c_str());
}

TEST_F(SessionTest, DuplicatedReplyOverTcp) {
  // The first request is answered twice; each reply carries its request's index.
  struct Case {
    int retry;
    int failing_call;  // -1: none
  } cases[] = {{1, -1}, {0, 1}};
  // Both copies of the first reply carry the id of request 0. Call 0 uses one and call 1 meets the
  // other: with retrying on it drops the copy and reads on to its own reply, with retrying off it
  // reports the mismatch.
  for (const Case& c : cases) {
    Config::Get().Write("QVD_RETRY_ON_TRANSACTION_ID_MISMATCH", c.retry);
    ScriptedPeer peer(
        [](const Bytes& req, int i) {
          const Bytes r = ReadReply(req, static_cast<float>(i));
          return i == 0 ? std::vector<Bytes>{r, r} : std::vector<Bytes>{r};
        },
        ScriptedPeer::Listen::kLoopbackTcp);
    Session s = EthernetSession(peer.port());
    for (int i = 0; i < 200; ++i) {
      double v = -1;
      // Request 1 was sent even though its call fails, so its reply still arrives later. Call 2
      // has to get past that reply and return 2, although retrying is off.
      if (i == c.failing_call) {
        EXPECT_EQ(ReadAin0(s, &v), QVDE_TRANSACTION_ID_MISMATCH) << "retry " << c.retry;
        EXPECT_EQ(v, -1);
        continue;
      }
      ASSERT_EQ(ReadAin0(s, &v), 0) << "retry " << c.retry << ", call " << i;
      EXPECT_EQ(v, i) << "retry " << c.retry;
    }
  }
}

TEST_F(SessionTest, RepliesAreCheckedAgainstTheRequestsUnit) {
  // The peer answers with unit 7 whatever the request said.
  ScriptedPeer peer([](const Bytes& req, int) {
    Bytes r = ReadReply(req);
    r[6] = 7;
    return std::vector<Bytes>{r};
  });
  Session s = UsbSession(peer.path());
  // The same answer is right for unit 7 and wrong for unit 1, so the check must use the unit of
  // the request at hand and not a fixed one. The third exchange shows that a refused reply does
  // not spoil the session.
  const uint8_t units[] = {7, 1, 7};
  const int codes[] = {0, QVDE_MALFORMED_RESPONSE, 0};
  for (int i = 0; i < 3; ++i) {
    uint8_t req[proto::kMaxAdu], rep[proto::kMaxAdu];
    const size_t size = proto::BuildReadRequest(req, sizeof req, 0, units[i], 0, 2);
    size_t got = 0;
    EXPECT_EQ(s.Exchange(req, size, proto::kFnReadHolding, 4, rep, &got, nullptr), codes[i])
        << "unit " << int{units[i]};
  }
}

TEST(ConnectionKinds, EachKindsPacketSizeReachesHandleAndSession) {
  // The sizes are written out instead of taken from the kind table, so a change there is noticed.
  // The order matters as well: it is the order in which KindsFor returns the kinds for QVD_ctANY.
  struct Want {
    int type;
    size_t max_packet;
  } wants[] = {{QVD_ctUSB, 64}, {QVD_ctETHERNET, 1040}, {QVD_ctWIFI, 500}};
  const std::vector<const ConnectionKind*> kinds = KindsFor(QVD_ctANY);
  ASSERT_EQ(kinds.size(), 3u);
  for (size_t i = 0; i < kinds.size(); ++i) {
    const ConnectionKind& kind = *kinds[i];
    EXPECT_EQ(kind.type, wants[i].type) << kind.name;
    EXPECT_EQ(kind.max_packet, wants[i].max_packet) << kind.name;
    // A kind holds pointers to members of DeviceRecord: one says which field has its address, the
    // other which has its port. A null port pointer marks the kind that is reached by path, and it
    // must not be dereferenced.
    const bool tcp = kind.port != nullptr;
    ScriptedPeer peer([](const Bytes&, int) { return std::vector<Bytes>{}; },
                      tcp ? ScriptedPeer::Listen::kLoopbackTcp : ScriptedPeer::Listen::kUnix);
    proto::DeviceRecord rec;
    rec.serial = 470000123;
    rec.device_type = QVD_dtN6;
    rec.*kind.address = tcp ? "127.0.0.1" : peer.path();
    if (tcp) rec.*kind.port = peer.port();
    int error = 0;
    std::unique_ptr<Transport> t = Connect(kind, rec, &error);
    ASSERT_TRUE(t) << kind.name << ": " << error;
    EXPECT_EQ(t->max_packet(), kind.max_packet) << kind.name;
    Session s(std::move(t), InfoFor(kind, rec), nullptr);
    EXPECT_EQ(s.max_packet(), kind.max_packet) << kind.name;
    EXPECT_EQ(s.info().max_bytes, static_cast<int>(kind.max_packet)) << kind.name;
    EXPECT_EQ(s.info().connection_type, kind.type) << kind.name;
    EXPECT_EQ(s.info().serial, 470000123) << kind.name;
    EXPECT_EQ(s.info().port, tcp ? peer.port() : kUsbModbusPort) << kind.name;
    EXPECT_EQ(s.info().ip, tcp ? 0x7F000001 : 0) << kind.name;
  }
  // A record without the interface is not connected.
  proto::DeviceRecord none;
  int error = 0;
  EXPECT_FALSE(Connect(KindOf(QVD_ctWIFI), none, &error));
  EXPECT_EQ(error, QVDE_CONNECTION_FAILED);
}

TEST_F(SessionTest, PeerGoneIsReportedAsLostDevice) {
  auto peer =
      std::make_unique<ScriptedPeer>([](const Bytes&, int) { return std::vector<Bytes>{}; });
  Session s = UsbSession(peer->path());
  // Destroying the peer closes the connection and the listener and removes the socket file, so the
  // session finds neither its old connection nor anything to reconnect to. The second call below
  // must report the same code again.
  peer.reset();
  double v = 0;
  EXPECT_EQ(ReadAin0(s, &v), QVDE_RECONNECT_FAILED);
  EXPECT_EQ(ReadAin0(s, &v), QVDE_RECONNECT_FAILED);
}

// The engine behind a transport that keeps every request.
// A deadline reads the clock first when a wait is to be timed, so that an
// in-process exchange, which never waits, never reads it: what went before
// (here a pause) is not counted, what comes after is.
TEST(SessionDeadline, CountsFromTheFirstTimedWait) {
  Deadline d(200);
  // The pause is longer than the whole 200 ms limit, so a deadline that counted from its
  // construction would have run out by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(d.LeftUs(), 200'000);
  d.Waited();
  const long left = d.LeftUs();
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 200'000);
  Deadline unlimited(0);
  // Here 0 stands for no limit, so a caller must not take it to mean that the time has run out.
  EXPECT_EQ(unlimited.LeftUs(), 0);
}

class RecordingTransport : public Transport {
 public:
  RecordingTransport(std::shared_ptr<device::Device> d, std::vector<Bytes>* log)
      : inner_(ConnectInProcess(std::move(d))), log_(log) {}
  int Send(const uint8_t* data, size_t size, Deadline& t) override {
    // Logged before it is passed on, so the log also shows a request whose sending fails.
    log_->emplace_back(data, data + size);
    return inner_->Send(data, size, t);
  }
  long Receive(uint8_t* b, size_t cap, Deadline& t) override {
    long n = inner_->Receive(b, cap, t);
    // Only a positive result is a reply; other results must not appear among the sizes checked
    // later.
    if (n > 0) replies_.push_back(static_cast<size_t>(n));
    return n;
  }
  // Announces the USB packet size for the in-process device, the limit that the splitting tests
  // below measure against.
  size_t max_packet() const override { return kUsbMaxPacket; }
  std::vector<size_t> replies_;

 private:
  std::unique_ptr<Transport> inner_;
  std::vector<Bytes>* log_;
};

TEST(SessionSplit, BatchLargerThanAPacketIsSplitAndReassembled) {
  device::DeviceOptions o;
  std::string message;
  std::shared_ptr<device::Device> dev(device::Device::Create(o, &message));
  std::vector<Bytes> log;
  // The session takes ownership of the transport below, so this pointer is good only while the
  // session lives. The log is declared before the session and outlives it.
  auto* rec = new RecordingTransport(dev, &log);
  HandleInfo info;
  info.max_bytes = kUsbMaxPacket;
  Session s(std::unique_ptr<Transport>(rec), info, nullptr);

  // 20 frames: write TEST_UINT16, read it back, then the 14 inputs and identity.
  std::vector<ValueFrame> frames;
  double written = 4321, read_back = 0, identity[3] = {}, ains[14] = {};
  // The write and the read of the same register travel in one batch. Reading back 4321 needs the
  // frames to be carried out in order, however they are split.
  frames.push_back({55110, QVD_UINT16, true, 1, &written});
  frames.push_back({55110, QVD_UINT16, false, 1, &read_back});
  for (int i = 0; i < 14; ++i) frames.push_back({2 * i, QVD_FLOAT32, false, 1, &ains[i]});
  frames.push_back({60028, QVD_UINT32, false, 1, &identity[0]});
  frames.push_back({60000, QVD_FLOAT32, false, 1, &identity[1]});
  frames.push_back({60004, QVD_FLOAT32, false, 1, &identity[2]});
  int error_address = -2;
  ASSERT_EQ(TransferValues(s, frames.data(), static_cast<int>(frames.size()), &error_address), 0);
  EXPECT_EQ(read_back, 4321);
  EXPECT_EQ(identity[0], device::DefaultSerial(device::Model::kN6));
  EXPECT_EQ(identity[1], QVD_dtN6);
  // The values read back take 70 bytes on their own (2 for the integer, 56 for the inputs, 12 for
  // the identity), so they cannot come in one 64-byte packet.
  EXPECT_GT(log.size(), 1u);
  for (const Bytes& req : log) {
    EXPECT_LE(req.size(), kUsbMaxPacket);
    EXPECT_EQ(req[7], proto::kFnFeedback);
  }
  for (size_t n : rec->replies_) EXPECT_LE(n, kUsbMaxPacket);
  // A success leaves the error address untouched, so it still has its preset value.
  EXPECT_EQ(error_address, -2);

  // An array bigger than a packet goes as several plain requests.
  log.clear();
  std::vector<double> values(40, 0);
  ValueFrame big{0, QVD_FLOAT32, false, 14, values.data()};
  ASSERT_EQ(TransferValues(s, &big, 1, nullptr), 0);
  // One reply would need 9 bytes of header, function and count plus 14 times 4 of data: 65, just
  // one more than a packet holds. That makes it the smallest float array at address 0 that has to
  // be split.
  EXPECT_EQ(log.size(), 2u);
  for (const Bytes& req : log) EXPECT_EQ(req[7], proto::kFnReadHolding);
}

// The device behind a recording transport, in a session on it.
struct RecordedSession {
  RecordedSession() {
    device::DeviceOptions o;
    std::string message;
    dev = device::Device::Create(o, &message);
    rec = new RecordingTransport(dev, &log);
    HandleInfo info;
    info.max_bytes = kUsbMaxPacket;
    session = std::make_unique<Session>(std::unique_ptr<Transport>(rec), info, nullptr);
  }
  size_t BytesSent() const {
    size_t n = 0;
    for (const Bytes& r : log) n += r.size();
    return n;
  }
  std::shared_ptr<device::Device> dev;
  std::vector<Bytes> log;
  // Owned by session and valid only as long as it is; kept here to look at the recorded replies.
  RecordingTransport* rec = nullptr;
  // Declared last so that it is destroyed first, while the log its transport writes to still
  // exists.
  std::unique_ptr<Session> session;
};

TEST(SessionCondense, ConsecutiveAddressesTravelAsOneFrameWithTheSameResults) {
  struct Outcome {
    double ains[4];
    double written_back;
    size_t bytes_sent;
    size_t requests;
  };
  // Each run starts with a device of its own, so writes made by the first run cannot show up in
  // the second.
  auto run = [](int condense) {
    EXPECT_EQ(Config::Get().Write("QVD_ALLOWS_AUTO_CONDENSE_ADDRESSES", condense), 0);
    RecordedSession r;
    Outcome out{};
    double dacs[2] = {1.25, 2.5}, back[2] = {};
    // AIN0..AIN3 read as four frames, DAC0 and DAC1 written as two, then
    // read back: all on consecutive addresses.
    std::vector<ValueFrame> frames;
    // A float32 takes two 16-bit registers, so addresses that go up by 2 follow on without a gap
    // and can be joined.
    for (int i = 0; i < 4; ++i) frames.push_back({2 * i, QVD_FLOAT32, false, 1, &out.ains[i]});
    frames.push_back({1000, QVD_FLOAT32, true, 1, &dacs[0]});
    frames.push_back({1002, QVD_FLOAT32, true, 1, &dacs[1]});
    frames.push_back({1000, QVD_FLOAT32, false, 1, &back[0]});
    frames.push_back({1002, QVD_FLOAT32, false, 1, &back[1]});
    EXPECT_EQ(TransferValues(*r.session, frames.data(), static_cast<int>(frames.size()), nullptr),
              0);
    out.written_back = back[0] + back[1];
    out.bytes_sent = r.BytesSent();
    out.requests = r.log.size();
    return out;
  };
  const Outcome on = run(1), off = run(0);
  // The second run left the setting off. There is no fixture here to put it back, so the test does
  // it for those that follow.
  Config::Get().Write("QVD_ALLOWS_AUTO_CONDENSE_ADDRESSES", 1);
  // Exact equality also needs two new devices to give the same readings for the same inputs.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(on.ains[i], off.ains[i]) << "AIN" << i;
  EXPECT_FLOAT_EQ(on.written_back, 3.75);
  EXPECT_FLOAT_EQ(off.written_back, 3.75);
  // A joined run names its address and type once instead of once per frame, which is where the
  // bytes are saved.
  EXPECT_LT(on.bytes_sent, off.bytes_sent);
  EXPECT_GE(off.requests, 1u);
}

TEST(SessionCondense, ARefusedRunStillNamesItsFrame) {
  for (int condense : {1, 0}) {
    Config::Get().Write("QVD_ALLOWS_AUTO_CONDENSE_ADDRESSES", condense);
    RecordedSession r;
    // DAC0 then DAC1, one run of addresses; DAC1 takes at most 5 V.
    double v[3] = {1, 7, 0};
    ValueFrame frames[] = {{1000, QVD_FLOAT32, true, 1, &v[0]},
                           {1002, QVD_FLOAT32, true, 1, &v[1]},
                           {0, QVD_FLOAT32, false, 1, &v[2]}};
    int error_address = -2;
    EXPECT_EQ(TransferValues(*r.session, frames, 3, &error_address), QVDE_VALUE_OUT_OF_RANGE)
        << condense;
    // When the two writes are joined, the device sees one frame that starts at 1000. The caller
    // must still be told 1002, the address of the value 7 that was refused, just as when the
    // frames travel apart.
    EXPECT_EQ(error_address, 1002) << condense;
  }
  Config::Get().Write("QVD_ALLOWS_AUTO_CONDENSE_ADDRESSES", 1);
}

TEST(SessionSplit, OneFeedbackOnlyWhenMultipleAreNotAllowed) {
  struct Case {
    int allowed;
    int code;
  } cases[] = {{1, 0}, {0, QVDE_BUFFER_TOO_SMALL}};
  for (const Case& c : cases) {
    Config::Get().Write("QVD_ALLOWS_AUTO_MULTIPLE_FEEDBACKS", c.allowed);
    // With joining on, the inputs would merge into far fewer frames; off, each of the 16 keeps an
    // entry of its own in the request.
    Config::Get().Write("QVD_ALLOWS_AUTO_CONDENSE_ADDRESSES", 0);
    RecordedSession r;
    // 14 inputs and the two outputs, each a frame of its own: too many for
    // one 64-byte packet.
    std::vector<double> values(16, -1);
    std::vector<ValueFrame> frames;
    for (int i = 0; i < 14; ++i) frames.push_back({2 * i, QVD_FLOAT32, false, 1, &values[i]});
    frames.push_back({1000, QVD_FLOAT32, false, 1, &values[14]});
    frames.push_back({1002, QVD_FLOAT32, false, 1, &values[15]});
    EXPECT_EQ(TransferValues(*r.session, frames.data(), 16, nullptr), c.code) << c.allowed;
    EXPECT_EQ(r.log.size() > 1, c.allowed == 1) << c.allowed;
    if (c.code) {
      // The size of the whole batch has to be judged before the first packet leaves; otherwise the
      // device might carry out part of a batch that the caller sees refused.
      EXPECT_TRUE(r.log.empty()) << "nothing is sent of a refused batch";
    }
  }
  Config::Get().Write("QVD_ALLOWS_AUTO_MULTIPLE_FEEDBACKS", 1);
  Config::Get().Write("QVD_ALLOWS_AUTO_CONDENSE_ADDRESSES", 1);
}

TEST(SessionSplit, DeviceRefusalNamesTheFrame) {
  device::DeviceOptions o;
  std::string message;
  std::shared_ptr<device::Device> dev(device::Device::Create(o, &message));
  HandleInfo info;
  info.max_bytes = kUsbMaxPacket;
  Session s(ConnectInProcess(dev), info, nullptr);
  double v[4] = {1, 0, 0, 0};
  // The third frame writes a read-only register.
  ValueFrame frames[] = {{1000, QVD_FLOAT32, true, 1, &v[0]},
                         {0, QVD_FLOAT32, false, 1, &v[1]},
                         {60028, QVD_UINT32, true, 1, &v[2]},
                         {55110, QVD_UINT16, false, 1, &v[3]}};
  int error_address = -2;
  EXPECT_EQ(TransferValues(s, frames, 4, &error_address), QVDE_REGISTER_READ_ONLY);
  EXPECT_EQ(error_address, 60028);
  // A fraction written to an integer register is rounded, with a warning.
  double fraction = 2.4, back = 0;
  ValueFrame round_trip[] = {{55110, QVD_UINT16, true, 1, &fraction},
                             {55110, QVD_UINT16, false, 1, &back}};
  // The warning is not 0, yet the batch was carried out: 2.4 was stored as 2 and read back. A
  // caller that treats every code other than 0 as a failure would discard good values.
  EXPECT_EQ(TransferValues(s, round_trip, 2, nullptr), QVDW_VALUE_ROUNDED);
  EXPECT_EQ(back, 2);
  // A value the type cannot hold is refused before anything is sent.
  double neg = -1;
  ValueFrame bad{55110, QVD_UINT16, true, 1, &neg};
  // Preset again because the refusal above stored 60028 here.
  error_address = -2;
  EXPECT_EQ(TransferValues(s, &bad, 1, &error_address), QVDE_INVALID_VALUE);
  EXPECT_EQ(error_address, 55110);
}

}  // namespace

// Threads that contend for a session's lock all get it, one at a time: the
// counter it guards is plain, so a lapse shows as a lost increment (and as a
// race under TSan), and a lost wake-up as a hang.
TEST(ExchangeLock, OneHolderAtATimeAndEveryWaiterWakes) {
  qvd::ExchangeLock lock;
  long counter = 0;
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // The lock is taken and released for each increment and not once per thread, so the
        // threads keep contending and waiters have to be woken over and over.
        std::lock_guard<qvd::ExchangeLock> hold(lock);
        ++counter;
      }
    });
  // Only after the joins may this thread read the plain counter without holding the lock. The sum
  // must then be 4 times 20000, which is 80000.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kEach);
}
