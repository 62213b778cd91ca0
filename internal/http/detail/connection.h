#pragma once
// Private to the server: serving one accepted connection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "http/server.h"

namespace http::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

// What every connection of one server shares; read-only while serving.
struct ServeConfig {
  Limits limits;
  Handler handler;
};

// Spawns the connection's coroutine on the socket's strand. `config` must
// outlive the io_context.
void startConnection(Socket socket, const ServeConfig& config);

// Appends "YYYY/MM/DD HH:MM:SS " in local time.
void appendLocalTimestamp(std::string& out);
// Writes one line to standard error, timestamp first.
void logLine(std::string_view text);

}  // namespace http::detail
