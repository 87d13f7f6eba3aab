#pragma once
// Local stand-ins for the platform's sign-in endpoints, on 127.0.0.1.
#include <map>
#include <mutex>
#include <string>
#include <functional>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace varlo::signin::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;  // Names as sent.

  // The value of a header (case-insensitive name), or "<none>".
  std::string header(const std::string& name) const;
  int header_count(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
};

// An HTTP server answering each path with a set reply (404 for other paths) and
// recording every request.
class StandInServer {
 public:
  StandInServer();
  // Serves https with the given certificate and key files.
  StandInServer(const std::string& cert_file, const std::string& key_file);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  std::string base_url() const;  // http(s)://127.0.0.1:PORT
  void set_reply(const std::string& path, Reply reply);
  std::vector<RecordedRequest> requests() const;

 private:
  void start();

  std::unique_ptr<httplib::Server> m_server;
  std::string m_scheme = "http";
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::map<std::string, Reply> m_replies;
  std::vector<RecordedRequest> m_requests;
};

// A raw TCP server that reads each request and then sends `prefix` and nothing more,
// keeping the connection open until it is destroyed. An empty prefix: it never answers.
// A listening socket on 127.0.0.1 served by one thread until the owner is destroyed;
// the thread polls the stop pipe beside the socket.
class LoopbackListener {
 public:
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT

 protected:
  LoopbackListener();
  ~LoopbackListener();
  // Starts the serving thread; call it last in the derived constructor.
  void start(std::function<void()> serve);
  // Stops and joins the thread; call it first in the derived destructor.
  void stop();

  int m_listen_fd = -1;
  int m_stop_pipe[2] = {-1, -1};
  int m_port = 0;

 private:
  std::thread m_thread;
};

class StallingServer : public LoopbackListener {
 public:
  explicit StallingServer(std::string prefix);
  ~StallingServer();

  std::string base_url() const { return url(); }

 private:
  void serve();

  std::string m_prefix;
};

// An HTTP proxy that answers every CONNECT with "200 Connection established" and then
// relays the tunnel to the requested 127.0.0.1 port, one connection at a time.
class ConnectProxy : public LoopbackListener {
 public:
  ConnectProxy();
  ~ConnectProxy();

 private:
  void serve();
  void relay(int client_fd);
};

// A base URL on which nothing listens.
std::string closed_port_url();

}  // namespace varlo::signin::testing
