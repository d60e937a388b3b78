// The client's side of the link's connections, on socket pairs: while a LinkPeer lives, every
// connection the link opens is served by `reply`, which gets the request and returns the bytes
// to send back, end marker included. No network is involved.
#pragma once

#include <functional>
#include <string>

class LinkPeer {
  public:
    using Reply = std::function<std::string(const std::string& request)>;
    explicit LinkPeer(Reply reply);
    ~LinkPeer();  // waits for every connection to be served, then puts the real link back
    LinkPeer(const LinkPeer&) = delete;
    LinkPeer& operator=(const LinkPeer&) = delete;
};

// A clock for fuzz targets: time stands still at a fixed moment and sleeps return at once, so
// that the pause after a failed request costs nothing.
void use_still_clock();
