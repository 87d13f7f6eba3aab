#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <strings.h>

namespace varlo::signin::testing {
namespace {

int bind_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "<none>";
}

int RecordedRequest::header_count(const std::string& name) const {
  int count = 0;
  for (const auto& entry : headers) count += ::strcasecmp(entry.first.c_str(), name.c_str()) == 0 ? 1 : 0;
  return count;
}

StandInServer::StandInServer() : m_server(std::make_unique<httplib::Server>()) { start(); }

StandInServer::StandInServer(const std::string& cert_file, const std::string& key_file)
    : m_server(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), m_scheme("https") {
  if (!m_server->is_valid()) std::abort();
  start();
}

void StandInServer::start() {
  const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(m_mutex);
    RecordedRequest recorded{request.method, request.path, request.body, {}};
    for (const auto& [key, value] : request.headers) recorded.headers.emplace(key, value);
    m_requests.push_back(std::move(recorded));
    const auto it = m_replies.find(request.path);
    if (it == m_replies.end()) {
      response.status = 404;
      return;
    }
    response.status = it->second.status;
    response.set_content(it->second.body, "application/json");
  };
  m_server->Post(".*", handle);
  m_server->Get(".*", handle);
  m_port = m_server->bind_to_any_port("127.0.0.1");
  if (m_port <= 0) std::abort();
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  // stop() before the loop runs would be lost; wait for it (bounded).
  for (int i = 0; i < 500 && !m_server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

StandInServer::~StandInServer() {
  m_server->stop();
  m_thread.join();
}

std::string StandInServer::base_url() const { return m_scheme + "://127.0.0.1:" + std::to_string(m_port); }

void StandInServer::set_reply(const std::string& path, Reply reply) {
  std::lock_guard lock(m_mutex);
  m_replies[path] = std::move(reply);
}

std::vector<RecordedRequest> StandInServer::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

LoopbackListener::LoopbackListener() {
  m_listen_fd = bind_loopback(m_port);
  if (::listen(m_listen_fd, 16) != 0 || ::pipe2(m_stop_pipe, O_CLOEXEC) != 0) std::abort();
}

LoopbackListener::~LoopbackListener() {
  stop();
  ::close(m_listen_fd);
  ::close(m_stop_pipe[0]);
  ::close(m_stop_pipe[1]);
}

void LoopbackListener::start(std::function<void()> serve) { m_thread = std::thread(std::move(serve)); }

void LoopbackListener::stop() {
  if (!m_thread.joinable()) return;
  (void)::write(m_stop_pipe[1], "x", 1);
  m_thread.join();
}

std::string LoopbackListener::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

StallingServer::StallingServer(std::string prefix) : m_prefix(std::move(prefix)) {
  start([this] { serve(); });
}

StallingServer::~StallingServer() { stop(); }

void StallingServer::serve() {
  struct Client {
    int fd;
    bool answered;
  };
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> fds = {{m_stop_pipe[0], POLLIN, 0}, {m_listen_fd, POLLIN, 0}};
    for (const Client& client : clients) fds.push_back({client.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    std::vector<Client> kept;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client client = clients[i];
      if (fds[i + 2].revents != 0) {
        char buffer[4096];
        const ssize_t n = ::read(client.fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::close(client.fd);
          continue;
        }
        // The request is in: send the set beginning of an answer once, then nothing.
        if (!client.answered && !m_prefix.empty()) (void)::write(client.fd, m_prefix.data(), m_prefix.size());
        client.answered = true;
      }
      kept.push_back(client);
    }
    clients = std::move(kept);
    if (fds[1].revents != 0) {
      const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back({fd, false});
    }
  }
  for (const Client& client : clients) ::close(client.fd);
}

ConnectProxy::ConnectProxy() { start([this] { serve(); }); }

ConnectProxy::~ConnectProxy() { stop(); }

void ConnectProxy::serve() {
  for (;;) {
    pollfd fds[] = {{m_stop_pipe[0], POLLIN, 0}, {m_listen_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) return;
    const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    relay(fd);
    ::close(fd);
  }
}

void ConnectProxy::relay(int client_fd) {
  // "CONNECT 127.0.0.1:PORT HTTP/1.1" and headers, up to the blank line.
  std::string request;
  char buffer[16384];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(client_fd, buffer, sizeof buffer);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const auto colon = request.find(':');
  if (!request.starts_with("CONNECT 127.0.0.1:") || colon == std::string::npos) return;
  const int port = std::atoi(request.c_str() + colon + 1);
  const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (target < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(target);
    return;
  }
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
  (void)::write(client_fd, kEstablished.data(), kEstablished.size());
  for (bool open = true; open;) {
    pollfd fds[] = {{m_stop_pipe[0], POLLIN, 0}, {client_fd, POLLIN, 0}, {target, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents != 0) break;
    for (int i = 1; i <= 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      const int to = i == 1 ? target : client_fd;
      open = n > 0 && ::write(to, buffer, static_cast<std::size_t>(n)) == n;
    }
  }
  ::close(target);
}

std::string closed_port_url() {
  int port = 0;
  const int fd = bind_loopback(port);
  ::close(fd);  // Bound then closed: nothing listens there now.
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace varlo::signin::testing
