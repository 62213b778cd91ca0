#pragma once
// Private to the server: serving one accepted connection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.h"

namespace http::detail {

// No strand: each io_context is run by one thread, so a connection's steps
// never run at the same time anyway.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

// What every connection of one server shares; read-only while serving.
struct ServeConfig {
  Limits limits;
  Handler handler;
};

// Spawns the connection's coroutine on the socket's executor. `config` must
// outlive the io_context.
void startConnection(Socket socket, const ServeConfig& config);

}  // namespace http::detail
