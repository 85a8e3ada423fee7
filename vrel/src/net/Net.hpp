#pragma once
// Descriptor-level TCP: listening and client sockets, accept, closing, TCP options and name resolution.
// ServerSocket, Socket and the connections sit on it; timed reads and writes are io's Descriptor.
// Every descriptor made here is non-blocking and close-on-exec.
#include <memory>
#include <sys/socket.h>
#include <sys/types.h>

namespace vrel {

class InetAddress;
class ServerSocket;
class Socket;

namespace Net {

/** Resolves, binds and listens; the descriptor, -2 (EHOSTUNREACH) when the address does not resolve, -1 on failure. */
int createServerSocket(ServerSocket &serverSocket);
/**
 * Connects to the socket's host and port, trying each address, and gives the socket its connection;
 * the descriptor, -2 or -1 as above.
 */
int createSocket(Socket &socket);
/** One pending connection, non-blocking, close-on-exec and no-delay; null when there is none or on failure. */
std::unique_ptr<InetAddress> accept(ServerSocket &serverSocket);

bool shutdown(int socket, int how);
bool close(int socket);
/** Closes with a reset: the unsent bytes are dropped. */
bool abort(int socket);
bool lingerClose(int socket);
bool setLingerClose(int socket);
bool setNonBlocking(int socket);
bool setBlocking(int socket);
bool setNoDelay(int socket, bool on);
/** Holds back partial frames until uncork. */
bool cork(int socket);
bool uncork(int socket);

/** Name-information functions: 0 on success, else the resolver's code. */
int getNameInfo(const struct sockaddr *address, socklen_t length, char *buffer, size_t size);
int getAddrInfo(const struct sockaddr *address, socklen_t length, char *buffer, size_t size);
int getRemotePort(const struct sockaddr *address, socklen_t length, char *buffer, size_t size);
int getLocalAddrInfo(int socket, char *buffer, size_t size);
int getLocalNameInfo(int socket, char *buffer, size_t size);
int getLocalPort(int socket);
int getPort(const struct sockaddr *address);
int getIPVersion(const struct sockaddr *address);
int getHostName(char *buffer, int size);

int resolve(const char *host);
int vresolve(const char *host, int version);
/** The numeric form of the host's first address of that version, or null with the resolver's message in buffer. */
char *getAddressOfHost(const char *host, int version, char *buffer, size_t size);
/** True for an IPv4 or IPv6 address literal (without brackets). */
bool isAddress(const char *host) noexcept;
/** True for an address literal or a host name: dot-separated labels of 1 to 63 letters, digits, "-"
 *  and "_", none beginning or ending with "-", 253 characters at most. Nothing else may stand where a
 *  URL or a Host header names a host. */
bool isHostNameOrAddress(const char *host) noexcept;
bool isSocket(int socket);
/** Bytes written to the socket that its peer has not yet acknowledged; -1 when it cannot be told. */
long unacknowledged(int socket);

} // namespace Net
} // namespace vrel
