// Serves devices over stream sockets: emulated USB on Unix sockets, the
// Ethernet and WiFi interfaces on loopback TCP. One thread runs one epoll
// loop over every listener and connection: non-blocking sockets, each
// readable connection gets one read, an answer to every whole ADU in it and
// one write of the replies. Device::Begin is fast and thread-safe, so no
// connection needs a thread of its own, and a slow or broken peer holds up
// no one else: a peer that does not read its replies is simply not read from
// until it does. Saving power-up settings waits for the disk, so it runs on
// a saver thread of its own: the connection whose request it answers waits
// for it, the others go on.
//
// The TCP listeners follow the device's interfaces: one with no address on
// the emulated LAN (off, restarting, not associated, waiting for its lease)
// serves nothing, and the Ethernet command listener also follows the port
// 502 setting. While an interface does not serve, its listening sockets are
// closed, so that a client's connect is refused as by a device that serves
// nothing there, and the connections it had are closed; when it serves
// again, the same address and port are bound again. The loop looks after
// each answer, before the reply goes (a reply that shows a new address
// comes after the listener and the discovery record have it), and every
// kNetworkPoll for what changes with time alone.
//
// Beside each command listener a device has a stream listener, which carries
// its stream data to one connection at a time: the one that presents the
// token a read of STREAM_CHANNEL_TOKEN made (until then a connection is
// pending, under the partial-frame timeout, and takes nothing). The same
// loop pumps them: it wakes when a device's next transfer is due, takes the
// frames due and sends them with one send. Its socket buffers are small,
// and a transfer is taken only while the socket is writable (little is
// queued), else the loop waits for it to be: so at most about one transfer
// is in flight, and the device's own buffer, where the backlog counts
// them, is where scans wait and overflow as on hardware.
//
// Faults are the loop's too: a device that reboots (its reboot count grows)
// or is unplugged is taken away (its listeners closed, its USB socket files
// removed, its connections dropped) and brought back at the same addresses,
// after the reboot time or at replug; replies held for a latency wait in a
// timed queue per connection, so that the loop never sleeps. Control calls
// from other threads are handed to the loop, which carries them out between
// events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "qvd/device/device.h"
#include "qvd/device/host.h"
#include "qvd/protocol/framing.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/stream_frame.h"
#include "unique_fd.h"

namespace qvd::device {

// What a listener's connections carry.
struct Channel {
  static Channel Commands() { return {}; }
  // The device's stream data, on an interface that carries at most
  // samples_per_second (0: no limit beyond the model's).
  static Channel Stream(double samples_per_second = 0) { return {true, samples_per_second}; }
  // Commands on the Ethernet interface, served only while the device's
  // port 502 setting is in force (NetworkState::ethernet_modbus).
  static Channel EthernetCommands() { return {false, 0, true}; }
  bool stream = false;
  double stream_limit = 0;
  bool follows_modbus_setting = false;
};

class Server {
 public:
  // A USB packet: requests larger than this are refused, and so are
  // requests whose replies would be.
  static constexpr size_t kUsbPacketSize = proto::kUsbPacketSize;
  // How long listeners rest when the process is out of descriptors.
  static constexpr std::chrono::milliseconds kAcceptBackoff{100};
  // The most one stream transfer takes from a device.
  static constexpr size_t kStreamTransfer = 256 * 1024;
  // A transfer is taken only while less than about this much of the stream
  // is queued in the kernel (a Unix socket is writable below a quarter of
  // its send buffer; TCP's unsent bytes are held below it), so that a peer
  // that stops reading holds up the pump soon and the device's own buffer,
  // not the kernel's, is where scans wait and overflow.
  static constexpr int kStreamQueued = 4096;
  static constexpr int kStreamSendBuffer = 2 * kStreamQueued;  // the kernel doubles it
  // How often the loop looks at the devices' interfaces when nothing asks.
  static constexpr std::chrono::milliseconds kNetworkPoll{100};

  // How long a rebooting device is gone, unless told otherwise.
  static constexpr std::chrono::milliseconds kRebootTime = kDefaultRebootTime;

  explicit Server(ServerLimits limits = {}, std::chrono::milliseconds reboot_time = kRebootTime);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listeners are added before Start.
  // Emulated USB at path; a stale socket file is replaced, a live one is an
  // error (server_usb.cpp).
  bool ListenUsb(const std::string& path, Device* device, std::string* error,
                 Channel channel = Channel::Commands());
  // Loopback TCP at ip:port, port 0 for any free one. Returns the port
  // bound, or -1 with errno kept (server_tcp.cpp).
  int ListenTcp(uint32_t ip, int port, Device* device, std::string* error,
                Channel channel = Channel::Commands());

  // Starts the loop and saver threads; false with the reason when it cannot.
  bool Start(std::string* error);
  // Stops the loop, lets the saver finish the saves begun; closes the
  // listeners (removing USB socket files) and every connection.
  void Stop();

  // Told on the loop thread whenever a device goes away (null) or is there
  // with these interfaces (when it comes back, and whenever they may have
  // changed), so that its discovery record follows; set before Start. An
  // interface's listeners are bound before it is told that the interface
  // has an address, and closed after it is told that it has none.
  void OnPresence(std::function<void(Device*, const NetworkState*)> f) { presence_ = std::move(f); }

  // Fault control, from any thread; each waits until the loop has done it.
  // The failing ones say why.
  bool Unplug(Device* d, std::string* error);
  bool Replug(Device* d, std::string* error);  // powers it up as at power-on
  bool Reboot(Device* d, std::string* error);
  // Each reply on d's command channels is sent this long after its request
  // was answered.
  void SetLatency(Device* d, std::chrono::milliseconds latency);
  // The next n requests of d are carried out, and their replies never sent.
  void Drop(Device* d, uint64_t n);
  // Nothing is taken from d's stream for this long.
  void StallStream(Device* d, std::chrono::milliseconds stall);
  // A line per request on d's command channels to sink (null: none).
  void SetTrace(Device* d, std::shared_ptr<TraceSink> sink);
  FaultStatus Status(Device* d);

 private:
  using Clock = std::chrono::steady_clock;

  // What an epoll event points at.
  struct Watched {
    enum Kind { kWake, kSaved, kControl, kListener, kConnection };
    explicit Watched(Kind k) : kind(k) {}
    Kind kind;
  };
  struct Connection;
  struct Listener;
  // A device's stream channel: the one connection that takes its data; and
  // the device's faults.
  struct Streamed {
    Device* device = nullptr;
    Connection* connection = nullptr;
    std::list<Streamed*>::iterator pumped;  // in pumped_, while connected
    int claiming = 0;                       // stream connections yet to present a token
    // When to take the next transfer; max: nothing due, or the peer has
    // not taken the last one yet.
    Clock::time_point due = Clock::time_point::max();
    // When to bring a running stream up to now between transfers.
    Clock::time_point catch_up = Clock::time_point::max();
    // Stream data sent lately keep the device's command connections from idling.
    Clock::time_point last_sent = Clock::time_point::min();
    // Its faults.
    std::chrono::milliseconds latency{0};
    uint64_t drops = 0;
    Clock::time_point stall_until = Clock::time_point::min();
    std::shared_ptr<TraceSink> trace;
    uint64_t reboots_seen = 0;         // a count beyond it: the device has rebooted since
    NetworkState network;              // the interfaces as its listeners were last set for
    std::vector<Listener*> listeners;  // its own, in listeners_
    bool gone = false;                 // taken away: unplugged, or for its reboot time
    bool unplugged = false;
    Clock::time_point back = Clock::time_point::max();  // when a rebooting one returns
  };
  struct Listener : Watched {
    Listener() : Watched(kListener) {}
    UniqueFd fd;
    Device* device = nullptr;
    Streamed* streamed = nullptr;  // its device's
    Channel channel;
    size_t packet_size = 0;  // largest request and reply
    bool tcp = false;
    uint32_t ip = 0;  // where a TCP listener is bound, to bind it again
    int port = 0;
    std::string path;               // socket file to remove, for USB
    int open = 0;                   // its connections
    const char* transport = "usb";  // as the trace names it
  };
  // A reply that waits for its save: made on the loop thread, finished on
  // the saver's, sent on the loop's.
  struct SaveJob {
    Device* device = nullptr;
    PendingSave save;
    std::vector<uint8_t> request;      // for the trace, while one is on
    std::vector<uint8_t> reply;        // sized to the largest reply
    size_t size = 0;                   // of the reply
    Connection* connection = nullptr;  // the loop thread's only; null once it is closed
  };
  struct Connection : Watched {
    Connection() : Watched(kConnection) {}
    UniqueFd fd;
    Listener* listener = nullptr;
    std::list<Connection>::iterator self;  // in connections_
    uint32_t events = 0;                   // what epoll watches for: in, out or neither
    // Its save in progress: nothing more of this connection is answered
    // until its reply is out, so that replies keep the requests' order.
    SaveJob* saving = nullptr;
    proto::AduAssembler in;       // received, not answered yet: a partial ADU, or more
    std::vector<uint8_t> unsent;  // replies the peer has not taken yet
    Clock::time_point last_traffic, frame_start;
    std::list<Connection*>::iterator idle_pos, frame_pos;
    bool in_frame = false;  // in frames_: a request begun and not ended
    // A stream connection that has not presented its token yet, and what of
    // it has come.
    bool claiming = false;
    size_t token_size = 0;
    uint8_t token[proto::kStreamTokenSize] = {};
    // Replies held for the device's latency, in order, each with its time.
    std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> delayed;
  };
  // A control call waiting for the loop.
  struct Task {
    std::function<void()> run;
    bool done = false;
  };

  Listener& AddListener(UniqueFd fd, Device* device, Channel channel, size_t packet_size, bool tcp,
                        std::string path);
  // A listening loopback socket at ip:*port (0: any free one, then *port is
  // the one bound); empty with errno kept when it cannot (server_tcp.cpp).
  static UniqueFd BindTcp(uint32_t ip, int* port);
  // A listening Unix socket at path (server_usb.cpp).
  static UniqueFd BindUsb(const std::string& path, std::string* error);
  // Sends what the peer takes now (*sent of size); false when the
  // connection has failed.
  static bool SendNow(int fd, const uint8_t* data, size_t size, size_t* sent);
  void Loop();
  void SaveLoop();
  void StopSaver();  // once every save queued is made
  // Queues c's request (the first req_size bytes it has received),
  // answered in out_[at..at + size), for saving.
  void BeginSave(Connection& c, PendingSave save, size_t req_size, size_t at, size_t size);
  // Sends the replies the saver has finished, and goes on with their connections.
  void OnSaved();
  bool Watch(int fd, Watched* w, uint32_t events, int op);
  void Accept(Listener& l);
  void PauseAccepting();
  void ResumeAccepting();
  // These return false when the connection is to be closed.
  bool OnEvents(Connection& c, uint32_t events);
  bool OnReadable(Connection& c);
  bool OnWritable(Connection& c);
  // Sends out_[0..out) and answers what is received after it.
  bool Answer(Connection& c, size_t out = 0);
  bool Flush(Connection& c, size_t* out_size, bool* blocked);
  // What is to be done with the reply at out_[at..at + size) to the
  // request req: traced, dropped, held for latency, or (the size returned)
  // kept where it is for sending.
  size_t Deliver(Connection& c, const uint8_t* req, size_t req_size, size_t at, size_t size);
  // Sends the held replies that are due.
  void SendDelayed();
  bool SendDelayed(Connection& c);
  void Touch(Connection& c);
  void Close(Connection& c);
  void ExpireTimeouts();
  int NextTimeoutMs() const;
  // Opens or closes the TCP listeners as their devices' interfaces now are,
  // and tells presence_.
  void FollowNetwork();
  // One device's. Within an answer (closing false) listeners open and
  // close, and the connections of those closed end at the loop's look
  // right after the events.
  void FollowNetwork(Streamed& s, bool closing);
  // Whether the listener serves with the interfaces as n has them.
  static bool Serves(const Listener& l, const NetworkState& n);
  void StopServing(Listener& l);
  void ResumeServing(Listener& l);

  // Faults (server_faults.cpp).
  // Runs fn on the loop thread and waits for it.
  void OnLoop(std::function<void()> fn);
  void RunTasks();
  Streamed& Of(Device* d);
  // Takes away the devices that have rebooted and brings back those whose
  // reboot time is over.
  void FollowReboots();
  // A rebooting device's connections get what is due to them first (the
  // reply to the rebooting request, the stream's end); an unplugged one's
  // simply end.
  void TakeAway(Streamed& s, bool unplugged);
  void LastWords(Connection& c);  // what a rebooting device still sends c
  // False when a listener cannot be bound again yet.
  bool BringBack(Streamed& s);

  // The stream channel (server.cpp, below the command channel).
  void AcceptStream(Listener& l, UniqueFd fd);
  bool OnStreamEvents(Connection& c, uint32_t events);
  // Reads the token of a pending stream connection; false to close it.
  bool OnClaim(Connection& c);
  // c presented the token: it becomes its device's stream channel.
  bool BecomeStream(Connection& c);
  // Takes and sends the transfers that are due.
  void PumpStreams();
  bool Pump(Streamed& s);
  // When the device's next transfer is due, on the server's clock.
  static Clock::time_point StreamDue(Device& d);
  // The next transfer's time and the next catch-up's, from the device.
  static void Reschedule(Streamed& s);
  // After commands to the device: its stream may have started or stopped.
  void Commanded(Streamed& s);

  const ServerLimits limits_;
  const std::chrono::milliseconds reboot_time_;
  std::function<void(Device*, const NetworkState*)> presence_;
  std::list<Listener> listeners_;
  std::list<Streamed> streamed_;   // one per device
  std::list<Streamed*> pumped_;    // those with a stream connection
  std::vector<uint8_t> transfer_;  // the loop thread's: one stream transfer
  std::list<Connection> connections_;
  std::list<Connection*> idle_;    // oldest traffic first
  std::list<Connection*> frames_;  // oldest unfinished request first
  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd: Stop
  Watched wake_watch_{Watched::kWake};
  bool accepting_ = true;
  Clock::time_point resume_accepting_;
  Clock::time_point network_due_ = Clock::time_point::max();  // max: nothing follows it
  Clock::time_point now_;
  std::thread loop_;
  std::vector<uint8_t> out_;  // the loop thread's: one write's replies
  size_t delaying_ = 0;       // connections with replies held

  UniqueFd control_;  // eventfd: control calls wait
  Watched control_watch_{Watched::kControl};
  std::mutex task_mutex_;  // guards tasks_ and their done flags
  std::condition_variable task_done_;
  std::list<Task*> tasks_;

  UniqueFd saved_;  // eventfd: the saver has finished replies
  Watched saved_watch_{Watched::kSaved};
  std::thread saver_;
  std::mutex save_mutex_;  // guards what follows
  std::condition_variable save_ready_;
  std::list<SaveJob> to_save_;  // oldest first
  std::list<SaveJob> saved_jobs_;
  bool stopping_ = false;
};

}  // namespace qvd::device
