// The listening socket of the service: the one systemd passed (socket
// activation), or one bound here in a directory only root can write.
#pragma once

#include <chrono>
#include <string>

#include "Posix/UniqueFd.h"

namespace orvale {

// Marks every descriptor from 3 up close-on-exec, so nothing the process
// inherited reaches a child.
void markInheritedDescriptorsCloseOnExec();

// Raises the soft limit on open descriptors to the hard limit, so the
// per-user cap on connections, not the default of 1,024, decides when a
// user is turned away. The error text when it could not; empty otherwise.
std::string raiseDescriptorLimit();

// The socket passed by systemd (sd_listen_fds), used only if LISTEN_PID is
// this process and LISTEN_FDS is exactly 1 and descriptor 3 is a listening
// Unix stream socket (sd_is_socket_unix). The LISTEN_* variables are
// removed in every case. Returns an invalid fd
// when none was passed; `error` is set when one was passed but is unusable.
UniqueFd takeActivatedSocket(std::string& error);

// For a start-up that refuses to serve: while the socket systemd passed is
// still this process's (LISTEN_PID names it and descriptor 3 listens), its
// waiting clients are accepted and closed until `linger` has passed. A
// client is told at once rather than left waiting, and systemd, which
// starts the service again as soon as a client waits, does so at most once
// per `linger`: a flood of connections cannot run the socket unit into its
// trigger limit, which would leave it failed until root restarts it.
// Reads the environment, never changes it.
void turnAwayActivatedClients(std::chrono::milliseconds linger);

// Binds and listens on `path`. Its directory is created (mode 0755) if
// missing and must be a real directory owned by this user and writable by
// nobody else. A stale socket at `path` is replaced; a live one (a daemon
// already listening) or any other file is an error. The socket has mode
// 0666 before it listens (set after bind; the process's umask is never
// changed): admission, not the file mode, decides who is served.
UniqueFd bindServiceSocket(const std::string& path, std::string& error);

}  // namespace orvale
