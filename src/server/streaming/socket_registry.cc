/*
 * Keeps live managers by socket id under one reader-writer lock. The map shares ownership, so an
 * entry keeps its manager alive until it is deregistered. A manager's id must not change while it
 * is registered, since removal looks it up again.
 */
#include "server/streaming/socket_registry.h"

#include <mutex>

#include "server/streaming/socket.h"

namespace lumatrace::server::streaming {

bool SocketRegistry::RegisterSocket(const std::shared_ptr<SocketManager>& manager) {
  std::unique_lock lock(mutex_);
  auto [it, inserted] = sockets_.try_emplace(manager->SocketID(), manager);
  // Registering the same manager twice succeeds without being counted twice.
  if (!inserted) return it->second == manager;
  ++counter_;
  return true;
}

void SocketRegistry::DeregisterSocket(const std::shared_ptr<SocketManager>& manager) {
  std::unique_lock lock(mutex_);
  auto it = sockets_.find(manager->SocketID());
  // A manager refused for a taken id can still be deregistered: the holder's entry stays.
  if (it == sockets_.end() || it->second != manager) return;
  sockets_.erase(it);
  if (counter_ > 0) --counter_;
}

std::shared_ptr<SocketManager> SocketRegistry::GetSocket(const std::string& socketID) const {
  std::shared_lock lock(mutex_);
  auto it = sockets_.find(socketID);
  return it == sockets_.end() ? nullptr : it->second;
}

int SocketRegistry::NumConnectedSockets() const {
  std::shared_lock lock(mutex_);
  return counter_;
}

std::vector<std::shared_ptr<SocketManager>> SocketRegistry::Sockets() const {
  std::shared_lock lock(mutex_);
  // Copied so that callers use the managers after the lock is released.
  std::vector<std::shared_ptr<SocketManager>> out;
  out.reserve(sockets_.size());
  for (const auto& [id, manager] : sockets_) out.push_back(manager);
  return out;
}

}  // namespace lumatrace::server::streaming
