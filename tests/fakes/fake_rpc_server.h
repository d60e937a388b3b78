// A small GUI RPC server on 127.0.0.1 for tests: canned replies and chosen faults.
// Started on a free port by the constructor, stopped by the destructor; every wait is bounded.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeRpcServer {
  public:
    enum class Behaviour {
        reply,         // send the canned reply
        unauthorized,  // answer <unauthorized/>
        silent,        // accept and never answer (the client's receive timeout ends it)
        close_early,   // close the connection without answering
        malformed,     // answer with broken XML
        endless,       // stream a reply without its end marker (64 MB, 5 s at most)
        flood,         // the same until the peer stops reading (1 GiB, 60 s at most)
    };

    // Request kinds: "exchange_versions", "get_cc_status", "get_host_info",
    // "get_results_active", "get_results_all", "get_state".
    FakeRpcServer();
    // On a chosen port; port() is 0 when that port cannot be bound.
    explicit FakeRpcServer(int port);
    ~FakeRpcServer();
    FakeRpcServer(const FakeRpcServer&) = delete;
    FakeRpcServer& operator=(const FakeRpcServer&) = delete;

    int port() const { return port_; }

    // The reply body, placed inside <boinc_gui_rpc_reply>...</boinc_gui_rpc_reply>.
    void set_reply(const std::string& kind, const std::string& body);
    void set_behaviour(const std::string& kind, Behaviour behaviour);
    // Every answer waits this long after its request has arrived (a busy client).
    void set_reply_delay_ms(int ms) { reply_delay_ms_ = ms; }

    // Kinds of the requests received so far, in order ("unknown" for anything else).
    std::vector<std::string> requests() const;
    // The raw text of every request received, in order.
    std::vector<std::string> raw_requests() const;

  private:
    void serve();
    void handle(int connection);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> reply_delay_ms_{0};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> replies_;
    std::map<std::string, Behaviour> behaviours_;
    std::vector<std::string> requests_;
    std::vector<std::string> raw_requests_;
};

// Reply-body builders for the common cases.
std::string rpc_result_xml(const std::string& inner);  // <result>inner</result>
std::string rpc_results_reply(
    const std::vector<std::string>& result_xmls);  // <results>...</results>
