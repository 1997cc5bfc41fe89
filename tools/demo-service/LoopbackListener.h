#pragma once

#include <httplib.h>

#include <string>

namespace zentrika::demo {

// Binds `server` to a loopback address with SO_REUSEADDR only (the library's default also sets
// SO_REUSEPORT, which would let a second bind to a taken port silently succeed). Port 0 lets
// the system pick; returns the bound port. Throws std::runtime_error when it cannot bind.
int BindLoopback(httplib::Server& server, const std::string& address, int port);

// "127.0.0.1:<port>" or "[::1]:<port>".
std::string HostAndPort(const std::string& address, int port);

// Closes the connection `req` arrived on without an answer: both directions are shut down, so
// the client sees the connection end and whatever the server writes afterwards goes nowhere.
// Returns false when the connection could not be found.
bool DropConnectionOf(const httplib::Request& req);

}  // namespace zentrika::demo
