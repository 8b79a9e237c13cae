// Serves devices over stream sockets: emulated USB on Unix sockets, the
// Ethernet and WiFi interfaces on loopback TCP. One thread runs one epoll
// loop over every listener and connection: non-blocking sockets, each
// readable connection gets one read, an answer to every whole ADU in it and
// one write of the replies. Device::Begin is fast and thread-safe, so no
// connection needs a thread of its own, and a slow or broken peer holds up
// no one else: a peer that does not read its replies is simply not read from
// until it does. Saving power-up settings waits for the disk, so it runs on
// the settings saver's thread (settings_saver.h): the connection whose
// request it answers waits for it, the others go on.
//
// Each device served is a ServedDevice: its listeners, its stream pump
// (stream_pump.h, which the same loop runs), its faults (device_faults.h)
// and whether it is there.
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
// Faults are the loop's too: a device that reboots (its reboot count grows)
// or is unplugged is taken away (its listeners closed, its USB socket files
// removed, its connections dropped) and brought back at the same addresses,
// after the reboot time or at replug (server_faults.cpp); replies held for
// a latency wait in a timed queue per connection, so that the loop never
// sleeps. Control calls from other threads are handed to the loop, which
// carries them out between events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "device_faults.h"
#include "faults.h"
#include "qvd/device/device.h"
#include "qvd/device/host.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/unique_fd.h"
#include "settings_saver.h"
#include "stream_pump.h"

namespace qvd::device {

// One device as the server serves it.
struct ServedDevice {
  using Clock = std::chrono::steady_clock;
  ServedDevice(Device* d, ConnectionLoop* loop) : device(d), pump(d, loop) {}
  Device* device;
  StreamPump pump;
  DeviceFaults faults;
  std::list<ServedDevice*>::iterator streaming;  // in the server's, while it has a channel
  uint64_t reboots_seen = 0;                     // a count beyond it: the device has rebooted since
  NetworkState network;              // the interfaces as its listeners were last set for
  std::vector<Listener*> listeners;  // its own, in the server's
  bool gone = false;                 // taken away: unplugged, or for its reboot time
  bool unplugged = false;
  Clock::time_point back = Clock::time_point::max();  // when a rebooting one returns
};

class Server : private ConnectionLoop {
 public:
  // A USB packet: requests larger than this are refused, and so are
  // requests whose replies would be.
  static constexpr size_t kUsbPacketSize = proto::kUsbPacketSize;
  // How long listeners rest when the process is out of descriptors.
  static constexpr std::chrono::milliseconds kAcceptBackoff{100};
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
  // d's lines were driven from outside (an edge may trigger or clock its
  // stream): its pump asks again when the next transfer is due.
  void LinesDriven(Device* d);
  // A line per request on d's command channels to sink (null: none).
  void SetTrace(Device* d, std::shared_ptr<TraceSink> sink);
  // A request from within the process (the front panel) goes in d's trace
  // as the command channels' do, on this transport.
  void Traced(Device* d, const char* transport, const uint8_t* req, size_t req_size,
              const uint8_t* reply, size_t reply_size);
  FaultStatus Status(Device* d);

 private:
  using Clock = std::chrono::steady_clock;

  // A control call waiting for the loop.
  struct Task {
    std::function<void()> run;
    bool done = false;
  };

  // The loop, for the stream pumps.
  Clock::time_point now() const override { return now_; }
  void Touch(Connection& c) override;
  bool Watch(Connection& c, uint32_t events) override;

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
  void Close(Connection& c);
  void ExpireTimeouts();
  int NextTimeoutMs() const;
  // Opens or closes the TCP listeners as their devices' interfaces now are,
  // and tells presence_.
  void FollowNetwork();
  // One device's. Within an answer (closing false) listeners open and
  // close, and the connections of those closed end at the loop's look
  // right after the events.
  void FollowNetwork(ServedDevice& s, bool closing);
  // Whether the listener serves with the interfaces as n has them.
  static bool Serves(const Listener& l, const NetworkState& n);
  void StopServing(Listener& l);
  void ResumeServing(Listener& l);

  // Taking devices away and bringing them back, and the control calls
  // (server_faults.cpp).
  // Runs fn on the loop thread and waits for it.
  void OnLoop(std::function<void()> fn);
  void RunTasks();
  ServedDevice& Find(Device* d);
  // Takes away the devices that have rebooted and brings back those whose
  // reboot time is over.
  void FollowReboots();
  // A rebooting device's connections get what is due to them first (the
  // reply to the rebooting request, the stream's end); an unplugged one's
  // simply end.
  void TakeAway(ServedDevice& s, bool unplugged);
  // Sends c what a rebooting device still sends before it goes.
  void SendBeforeReboot(Connection& c);
  // False when a listener cannot be bound again yet.
  bool BringBack(ServedDevice& s);

  // The stream channel's connections (server.cpp, below the command
  // channel's); what they carry is the device's pump's.
  void AcceptStream(Listener& l, UniqueFd fd);
  bool OnStreamEvents(Connection& c, uint32_t events);
  // Reads the token of a pending stream connection; false to close it.
  bool OnClaim(Connection& c);
  // c presented the token: it becomes its device's stream channel.
  bool BecomeStream(Connection& c);
  // Takes and sends the transfers that are due.
  void PumpStreams();

  const ServerLimits limits_;
  const std::chrono::milliseconds reboot_time_;
  std::function<void(Device*, const NetworkState*)> presence_;
  std::list<Listener> listeners_;
  std::list<ServedDevice> devices_;
  std::list<ServedDevice*> streaming_;  // those with a stream channel
  // The loop thread's: one stream transfer, made when a stream first needs
  // it, so that a loop whose devices never stream keeps none.
  std::vector<uint8_t> transfer_;
  std::vector<uint8_t>& Transfer();
  std::list<Connection> connections_;
  std::list<Connection> closed_;   // Connection::closed, until the loop's events are handled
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

  Watched saved_watch_{Watched::kSaved};  // the saver has finished replies
  SettingsSaver saver_;
};

}  // namespace qvd::device
