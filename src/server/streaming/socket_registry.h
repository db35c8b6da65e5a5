// The live sockets of the process by socket id, for the acknowledgement
// task (which answers a device on the socket its record came from) and the
// monitoring side (which reports how many are connected).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace lumatrace::server::streaming {

class SocketManager;

class SocketRegistry {
 public:
  // Registers the manager under its socket id unless another manager holds
  // that id already; a connection can never take over another's entry.
  // Returns whether it was registered.
  bool RegisterSocket(const std::shared_ptr<SocketManager>& manager);

  // Removes the manager's entry, but only when the entry is this manager.
  void DeregisterSocket(const std::shared_ptr<SocketManager>& manager);

  std::shared_ptr<SocketManager> GetSocket(const std::string& socketID) const;
  // Every registered manager at the time of the call.
  std::vector<std::shared_ptr<SocketManager>> Sockets() const;
  int NumConnectedSockets() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<SocketManager>, std::less<>> sockets_;
  int counter_ = 0;
};

}  // namespace lumatrace::server::streaming
